#pragma once
// The per-handle anonymization gate as the store handle holds it: the keys
// derived at open and the declared policy rows. The policy engine reads the
// rows; the store only loads them and keeps the keys.
#include <map>
#include <optional>
#include <string>

#include "store/secret_key.hpp"

namespace kelno::store {

struct AnonGate {
  std::optional<SecretKey> memory_key;
  std::optional<SecretKey> vault_key;
  SecretKey session_key;
  // Namespace -> the policy row as stored (JSON text), from "anon:<ns>".
  std::map<std::string, std::string> policies;
  // Set when a policy row could not be read; egress reads of that namespace
  // fail closed until it is repaired.
  std::optional<std::string> warning;
};

}  // namespace kelno::store
