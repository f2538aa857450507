/*
 * Decides for a namespace which anonymization policy governs incoming and outgoing text, and
 * builds the sessions that apply it. Both decisions start from the loaded policies, and a recorded
 * policy error makes them fail instead of letting text through as if no policy existed. Keyed
 * sessions need the memory key; an ingress session is kept per namespace and seeded once from the
 * vault pairs waiting for it. The gate also holds a capped list of known identities per namespace
 * and reports the mappings of its egress sessions.
 */
#include "store/anon_gate.hpp"

#include <algorithm>

namespace kelno::store {
namespace {

using core::KelnoError;
using core::Result;
using core::anon::AnonPolicy;
using core::anon::SessionAnonymizer;

constexpr std::string_view kMemoryScopeNeedsKey =
    "anonymization scope \"memory\" needs an encrypted memory (the value-derived token key is HKDF-derived from "
    "the page key)";
constexpr std::string_view kIngressNeedsKey =
    "anonymization mode \"ingress\" needs an encrypted memory (the value-derived token key is HKDF-derived from "
    "the page key)";

bool ingress_mode(const AnonPolicy& policy) { return policy.mode == "both" || policy.mode == "ingress"; }

// Borrows the key's raw bytes without copying them, so the key has to outlive the view.
std::string_view key_text(const SecretKey& key) {
  return {reinterpret_cast<const char*>(key.bytes().data()), key.bytes().size()};
}

}  // namespace

bool AnonGate::ingress_engaged() const {
  // A policy error counts as engaged, so that callers go on to ingress_policy and receive the
  // error there.
  return policy_error || std::ranges::any_of(policies, [](const auto& entry) { return ingress_mode(entry.second); });
}

Result<std::optional<AnonPolicy>> AnonGate::effective(std::string_view ns) const {
  if (policy_error) return std::unexpected(KelnoError::validation(*policy_error));
  if (const auto it = policies.find(ns); it != policies.end()) {
    // Whatever is not "off" is returned unchanged, so an "ingress" policy keeps its mode even
    // under the egress floor.
    if (it->second.mode != "off") return std::optional<AnonPolicy>(it->second);
    if (!egress_floor) return std::optional<AnonPolicy>();
    // The floor overrides "off" on a copy: mode "off" comes back as "egress" with its other
    // settings kept, while the stored policy still says "off".
    AnonPolicy raised = it->second;
    raised.mode = "egress";
    return std::optional<AnonPolicy>(std::move(raised));
  }
  if (egress_floor) return std::optional<AnonPolicy>(AnonPolicy{});
  return std::optional<AnonPolicy>();
}

bool AnonGate::egress_engaged(std::string_view ns) const {
  auto policy = effective(ns);
  // An error counts as engaged too, so an unreadable policy is not mistaken for the absence of
  // one.
  return !policy || policy->has_value();
}

Result<std::optional<AnonPolicy>> AnonGate::ingress_policy(std::string_view ns) const {
  if (policy_error) return std::unexpected(KelnoError::validation(*policy_error));
  // The egress floor plays no part here: a namespace without an ingress policy of its own gets
  // none.
  if (const auto it = policies.find(ns); it != policies.end() && ingress_mode(it->second))
    return std::optional<AnonPolicy>(it->second);
  return std::optional<AnonPolicy>();
}

Result<std::optional<std::string>> AnonGate::ingress_alias(std::string_view ns, std::string_view value) const {
  using Out = std::optional<std::string>;
  if (!ingress_engaged()) return Out();
  KELNO_TRY(auto policy, ingress_policy(ns));
  if (!policy) return Out();
  const auto person = policy->categories.find("person");
  // An entry for "person" wins over the default action: with a default of "pseudonym" and another
  // action for "person", no alias is made.
  const std::string& action = person != policy->categories.end() ? person->second : policy->default_action;
  // A missing key gives no alias here, whereas ensure_ingress_session reports it as an error.
  if (action != "pseudonym" || !memory_key) return Out();
  return Out(core::anon::derived_token(policy->placeholder, memory_key->bytes(), "person", value));
}

Result<void> AnonGate::ensure_ingress_session(std::string_view ns, const AnonPolicy& policy) {
  // An existing session stays as it is, even when the policy passed now differs from the one it
  // was created with.
  if (ingress_sessions.contains(ns)) return {};
  if (!memory_key) return std::unexpected(KelnoError::validation(std::string(kIngressNeedsKey)));
  AnonPolicy copy = policy;
  // Ingress tokens are derived from the memory key whatever scope the policy declares; only the
  // session's copy is changed.
  copy.scope = "memory";
  KELNO_TRY(auto session, SessionAnonymizer::create_keyed(std::move(copy), memory_key->bytes()));
  // Taking the seeds removes them from the gate, so this waits until the session exists; a failed
  // creation leaves them for the next attempt.
  session.seed(take_seeds(ns));
  ingress_sessions.emplace(std::string(ns), std::move(session));
  return {};
}

Result<SessionAnonymizer> AnonGate::make_session(AnonPolicy policy) const {
  if (policy.scope == "memory") {
    if (!memory_key) return std::unexpected(KelnoError::validation(std::string(kMemoryScopeNeedsKey)));
    return SessionAnonymizer::create_keyed(std::move(policy), memory_key->bytes());
  }
  return SessionAnonymizer::create(std::move(policy));
}

void AnonGate::remember_identity(std::string_view ns, std::string_view value) {
  auto it = known_identities.find(ns);
  if (it == known_identities.end()) it = known_identities.emplace(std::string(ns), std::vector<std::string>{}).first;
  std::vector<std::string>& list = it->second;
  if (std::ranges::find(list, value) != list.end()) return;
  // Once the list is full, new values are dropped silently and the earliest stay, so the order in
  // which identities are learned decides which are kept.
  if (list.size() >= kKnownIdentityCap) return;
  list.emplace_back(value);
}

std::vector<std::pair<std::string, AnonPolicy>> AnonGate::vault_namespaces() const {
  // `policies` is ordered by the namespace's bytes already.
  std::vector<std::pair<std::string, AnonPolicy>> out;
  for (const auto& [ns, policy] : policies) {
    if (policy.vault) out.emplace_back(ns, policy);
  }
  return out;
}

Result<std::vector<LiveMapping>> AnonGate::mappings() const {
  std::vector<LiveMapping> out;
  const std::string_view key = key_text(session_key);
  auto add = [&](const std::string& ns, const SessionAnonymizer& session) {
    if (session.mapping().empty()) return;
    out.push_back(LiveMapping{ns, session.mapping_id(key), session.mapping()});
  };
  for (const auto& [ns, session] : egress_sessions) add(ns, session);
  // Added after the egress sessions, so a namespace can appear twice, once for its session and
  // once for the last context.
  if (last_context) add(last_context->first, last_context->second);
  return out;
}

core::anon::DetectorBackends AnonGate::detector_list() const {
  core::anon::DetectorBackends out;
  out.reserve(detectors.size());
  for (const auto& [kind, backend] : detectors) out.push_back(backend);
  return out;
}

std::vector<core::anon::TokenPair> AnonGate::take_seeds(std::string_view ns) {
  const auto it = vault_seeds.find(ns);
  if (it == vault_seeds.end()) return {};
  // Moved out before the erase, which destroys the entry; a second call for the same namespace
  // returns an empty list.
  std::vector<core::anon::TokenPair> seeds = std::move(it->second);
  vault_seeds.erase(it);
  return seeds;
}

}  // namespace kelno::store
