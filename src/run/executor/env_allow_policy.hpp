#pragma once
// The child environments of host tools: the host's allow-list option turned
// into a policy, and the runtime names that need the sandbox program.
#include <string>
#include <string_view>
#include <vector>

#include "core/process/spawn.hpp"

namespace kelno::run::executor {

struct AllowPolicy {
  // An allow-only policy: the minimal names, then the accepted names in the
  // order given (duplicates kept).
  core::proc::EnvPolicy policy;
  // Names registered as secret; the host reports them, no child sees them.
  std::vector<std::string> refused;
};

// `names` is comma-separated; pieces are trimmed and empty ones skipped.
AllowPolicy env_allow_policy(std::string_view names);

// The policy as a child is started with it: every name registered as secret
// by now is withheld, also one registered after the policy was built.
core::proc::EnvPolicy withhold_secrets(const core::proc::EnvPolicy& policy);

// True for exactly "wasm32-kelno" and "wasm32-kelno-io".
bool is_sandbox_runtime(std::string_view runtime);

}  // namespace kelno::run::executor
