/*
 * Builds and tightens the environment policies of child processes against the registered secret
 * names. An option string is sorted once into allowed and refused names, and a finished policy is
 * filtered again before use.
 */
#include "run/executor/env_allow_policy.hpp"

#include <algorithm>

#include "core/text/trim.hpp"

namespace kelno::run::executor {

AllowPolicy env_allow_policy(std::string_view names) {
  std::vector<std::string> allowed = core::proc::EnvPolicy::minimal_allow();
  std::vector<std::string> refused;
  const std::vector<std::string> secrets = core::proc::secret_env_vars();
  std::size_t start = 0;
  // The bound is inclusive so that text after the last comma is handled like the rest: "A," gives
  // "A", then an empty piece at start 2, which is skipped.
  while (start <= names.size()) {
    std::size_t comma = names.find(',', start);
    if (comma == std::string_view::npos) comma = names.size();
    const std::string_view piece = core::trim_white_space(names.substr(start, comma - start));
    if (!piece.empty()) {
      const bool secret = std::binary_search(secrets.begin(), secrets.end(), piece);
      (secret ? refused : allowed).emplace_back(piece);
    }
    start = comma + 1;
  }
  return AllowPolicy{core::proc::EnvPolicy{core::proc::EnvPolicy::Allow{std::move(allowed)}}, std::move(refused)};
}

core::proc::EnvPolicy withhold_secrets(const core::proc::EnvPolicy& policy) {
  using core::proc::EnvPolicy;
  const std::vector<std::string> secrets = core::proc::secret_env_vars();
  if (const auto* deny = std::get_if<EnvPolicy::Deny>(&policy.mode)) {
    std::vector<std::string> names = deny->names;
    // A deny list withholds what it names, so secrets are added here; an allow list withholds what
    // it omits, so below they are erased.
    names.insert(names.end(), secrets.begin(), secrets.end());
    return EnvPolicy{EnvPolicy::Deny{std::move(names)}};
  }
  std::vector<std::string> names = std::get<EnvPolicy::Allow>(policy.mode).names;
  std::erase_if(names, [&](const std::string& n) { return std::binary_search(secrets.begin(), secrets.end(), n); });
  return EnvPolicy{EnvPolicy::Allow{std::move(names)}};
}

bool is_sandbox_runtime(std::string_view runtime) {
  return runtime == "wasm32-kelno" || runtime == "wasm32-kelno-io";
}

}  // namespace kelno::run::executor
