// The registry of secret-bearing variable names and the policies built on it.
#include <algorithm>
#include <mutex>
#include <set>

#include "core/process/spawn.hpp"

namespace kelno::core::proc {
namespace {

struct SecretRegistry {
  std::mutex mu;
  // Sorted by byte value, an order that the binary search in allow_without_secrets relies on.
  std::set<std::string, std::less<>> names;
};

SecretRegistry& registry() {
  // Built on first use, so a name can be registered even while other static objects are still
  // being initialised.
  static SecretRegistry r;
  return r;
}

bool blank(std::string_view name) {
  // True for an empty name too, since all_of holds on an empty range.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

void deny_env_var(std::string_view name) {
  if (blank(name)) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.names.emplace(name);
}

std::vector<std::string> secret_env_vars() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // The copy is complete before the lock is released, so callers can search it without locking.
  return {r.names.begin(), r.names.end()};
}

std::vector<std::string> EnvPolicy::minimal_allow() { return {"PATH", "HOME", "TMPDIR", "LANG", "LC_ALL", "TZ"}; }

EnvPolicy allow_without_secrets(std::vector<std::string> extra) {
  std::vector<std::string> names = EnvPolicy::minimal_allow();
  names.insert(names.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  const auto secrets = secret_env_vars();
  // Applies to the minimal list as well: once HOME is registered, it is dropped here.
  std::erase_if(names, [&](const std::string& n) { return std::binary_search(secrets.begin(), secrets.end(), n); });
  return EnvPolicy{EnvPolicy::Allow{std::move(names)}};
}

// Takes a snapshot: a name registered later is not denied by a policy already built.
EnvPolicy deny_secrets() { return EnvPolicy{EnvPolicy::Deny{secret_env_vars()}}; }

}  // namespace kelno::core::proc
