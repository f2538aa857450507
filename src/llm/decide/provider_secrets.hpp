#pragma once
// The variables that hold decision and model provider keys. Registered as
// secret once per process, before any child starts, so that no decision
// command, embedder or other child ever inherits them.
namespace kelno::llm::decide {

void register_provider_secrets();

}  // namespace kelno::llm::decide
