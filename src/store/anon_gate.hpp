#pragma once
// The anonymization gate: everything one open memory knows about
// anonymization. Declared policies and the failure text of an unreadable
// policy row, the egress and ingress sessions, the keys derived at open, the
// host's egress floor, the installed detector backends, the vault mappings
// waiting for their namespace's first session and the identities seen per
// namespace. Its operations are in store/governance/anon_gate.cpp.
//
// Only the policy rows ("anon:<ns>") and the vault rows ("vault:<ns>:<token>")
// are durable; everything else lives as long as the handle. The gate has no
// lock of its own: it is reached only through the store handle, under the
// owner's lock.
//
// Key material: without a host anonymization key or a page key there is no
// memory_key and no vault_key, and session_key is random per open, so scope
// "memory", ingress and the vault need an encrypted memory or a host key.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/anon/anon_policy.hpp"
#include "core/anon/rehydrate.hpp"
#include "core/anon/scan.hpp"
#include "core/anon/session_anonymizer.hpp"
#include "core/result.hpp"
#include "store/secret_key.hpp"

namespace kelno::store {

// Identities remembered per namespace; further ones are dropped silently.
inline constexpr std::size_t kKnownIdentityCap = 1024;
// Persistent sessions are trimmed to this many mappings after each grain or
// call, oldest first.
inline constexpr std::size_t kSessionMappingCap = 4096;

// One live egress mapping: (namespace, mapping id, token -> clear value).
struct LiveMapping {
  std::string ns;
  std::string mapping_id;
  core::anon::TokenMapping mapping;
};

struct AnonGate {
  using Sessions = std::map<std::string, core::anon::SessionAnonymizer, std::less<>>;

  std::map<std::string, core::anon::AnonPolicy, std::less<>> policies;
  // Set while a policy row is unreadable; every policy lookup and every
  // egress then fails closed with this text.
  std::optional<std::string> policy_error;
  // Scope "session" and "memory" egress sessions, one per namespace.
  Sessions egress_sessions;
  // Always scope "memory", keyed with memory_key.
  Sessions ingress_sessions;
  // Backend kind ("ner", "llm") -> backend; every scan consults all of them.
  std::map<std::string, std::shared_ptr<core::anon::DetectorBackend>, std::less<>> detectors;
  std::map<std::string, std::vector<core::anon::TokenPair>, std::less<>> vault_seeds;
  // First-seen order, no duplicates, at most kKnownIdentityCap each.
  std::map<std::string, std::vector<std::string>, std::less<>> known_identities;
  SecretKey session_key;
  std::optional<SecretKey> memory_key;
  // Host cap, never persisted: undeclared namespaces and "off" policies are
  // anonymized on egress too.
  bool egress_floor = false;
  std::optional<SecretKey> vault_key;
  // The latest context-scope egress session that minted a mapping, kept only
  // so its mappings can be reported and revealed.
  std::optional<std::pair<std::string, core::anon::SessionAnonymizer>> last_context;

  // Any policy, the floor, or a policy error: otherwise egress does nothing.
  bool engaged() const { return !policies.empty() || egress_floor || policy_error.has_value(); }

  // A policy of mode "both" or "ingress", or a policy error: otherwise no
  // namespace is anonymized on the way in and no lookup is needed.
  bool ingress_engaged() const;

  // The policy that governs egress of `ns`: a declared one (an "off" policy
  // raised to "egress" under the floor), the default policy under the floor,
  // or none.
  core::Result<std::optional<core::anon::AnonPolicy>> effective(std::string_view ns) const;
  // True when egress of `ns` would be anonymized: an effective policy (the
  // floor included) or an unreadable policy row.
  bool egress_engaged(std::string_view ns) const;
  // The declared policy of `ns` when its mode is "both" or "ingress".
  core::Result<std::optional<core::anon::AnonPolicy>> ingress_policy(std::string_view ns) const;
  // The value-derived pseudonym ingress stores for the identity `value`.
  core::Result<std::optional<std::string>> ingress_alias(std::string_view ns, std::string_view value) const;
  // Creates the ingress session of `ns` (seeded from the vault) unless one
  // exists; an existing one is kept whatever `policy` says.
  core::Result<void> ensure_ingress_session(std::string_view ns, const core::anon::AnonPolicy& policy);
  // A new unseeded session, keyed with memory_key for scope "memory".
  core::Result<core::anon::SessionAnonymizer> make_session(core::anon::AnonPolicy policy) const;
  void remember_identity(std::string_view ns, std::string_view value);
  // Declared vault-enabled policies, by namespace bytes.
  std::vector<std::pair<std::string, core::anon::AnonPolicy>> vault_namespaces() const;
  // Live egress mappings: persistent sessions by namespace bytes, then the
  // retained context session. Ingress sessions are never listed.
  core::Result<std::vector<LiveMapping>> mappings() const;
  // Every installed detector backend.
  core::anon::DetectorBackends detector_list() const;
  // Takes the vault seeds of `ns` out of the gate (empty when none).
  std::vector<core::anon::TokenPair> take_seeds(std::string_view ns);
};

}  // namespace kelno::store
