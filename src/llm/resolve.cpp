/*
 * Builds a provider client, then converts the owning pointer held in the variant into the one
 * interface the caller wants; a build failure goes back to the caller instead.
 */
#include "core/result.hpp"
#include "llm/resolve.hpp"

#include "llm/provider/build_provider.hpp"

namespace kelno::llm {

std::expected<std::unique_ptr<LlmBackend>, LoopError> resolve_backend(std::string_view spec,
                                                              std::optional<std::string_view> base_url,
                                                              std::optional<std::string_view> key_env) {
  KELNO_TRY(provider::Provider built, provider::build_provider(spec, base_url, key_env));
  // The explicit return type is needed: std::visit requires one result type for all three pointer
  // types.
  return std::visit([](auto& client) -> std::unique_ptr<LlmBackend> { return std::move(client); }, built);
}

std::expected<std::shared_ptr<const run::ToolCallLlm>, LoopError> resolve_toolcall(
    std::string_view spec, std::optional<std::string_view> base_url, std::optional<std::string_view> key_env) {
  KELNO_TRY(provider::Provider built, provider::build_provider(spec, base_url, key_env));
  return std::visit(
      [](auto& client) -> std::shared_ptr<const run::ToolCallLlm> {
        // The shared pointer takes over ownership and deletes through the concrete client type.
        return std::shared_ptr<const run::ToolCallLlm>(std::move(client));
      },
      built);
}

}  // namespace kelno::llm
