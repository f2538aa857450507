/*
 * Passes a fixed list of environment variable names to core::proc::deny_env_var, one by one; a
 * further provider's key variable is covered only once its name is added here.
 */
#include "llm/decide/provider_secrets.hpp"

#include <array>
#include <string_view>

#include "core/process/spawn.hpp"

namespace kelno::llm::decide {

void register_provider_secrets() {
  static constexpr std::array<std::string_view, 8> kNames = {
      "KELNO_DECIDE_API_KEY", "VARDOMEK_API_KEY",     "OPENROUTER_API_KEY", "AI_GATEWAY_API_KEY",
      "OPENZUNEL_API_KEY",    "CLOUDFLARE_API_TOKEN", "ANTHROPIC_API_KEY",  "OPENAI_API_KEY",
  };
  for (std::string_view name : kNames) core::proc::deny_env_var(name);
}

}  // namespace kelno::llm::decide
