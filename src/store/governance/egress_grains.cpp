/*
 * Replaces identities and sensitive text in outgoing grains or plain texts under the policy of
 * their namespace. Both entry points return early when the gate is not engaged, stop on a policy
 * error, and then take one of three paths: audit mode scans and drops the findings, memory and
 * session scope use a session kept in the gate, and other scopes use one made for the call. Grains
 * take two passes, since the whole batch's identities must be known before the first text is
 * scanned. Known identities, sessions and seeds live in the gate, so a call can change later ones.
 */
#include "store/governance/egress_grains.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "store/anon_gate.hpp"
#include "store/governance/identity_fields.hpp"

namespace kelno::store {
namespace {

using core::KelnoError;
using core::Result;
using core::anon::AnonPolicy;
using core::anon::DetectorBackends;
using core::anon::SessionAnonymizer;

constexpr std::string_view kDefaultNamespace = "shared";
constexpr std::array<std::string_view, 5> kStructuralFields = {"run_id", "parent", "node_id", "namespace",
                                                               "session_id"};

bool structural(std::string_view name) { return std::ranges::find(kStructuralFields, name) != kStructuralFields.end(); }

// These scopes keep their session in the gate between calls, so its mapping carries over from one
// read to the next.
bool persistent_scope(const AnonPolicy& policy) { return policy.scope == "memory" || policy.scope == "session"; }

std::string egress_namespace_of(const core::DeserializedGrain& grain, std::optional<std::string_view> override_ns) {
  // The override wins even over a namespace the grain names itself; the default applies only when
  // neither exists.
  if (override_ns) return std::string(*override_ns);
  if (const auto ns = grain.get_str("namespace")) return std::string(*ns);
  return std::string(kDefaultNamespace);
}

// The pointers refer to strings inside the value, so it must outlive them and stay unmodified
// while they are used. Object keys, numbers, booleans and nulls are not collected.
void collect_leaves(const nlohmann::json& value, std::vector<const std::string*>& out) {
  if (value.is_string()) {
    out.push_back(&value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (const auto& element : value) collect_leaves(element, out);
  }
}

// Audit: scan every leaf a pseudonymizing mode would have looked at (and
// the identity fields too), apply nothing.
Result<void> audit_grain(const core::DeserializedGrain& grain, const AnonPolicy& policy,
                         const std::vector<std::string>& known, const DetectorBackends& backends) {
  for (const auto& [name, value] : grain.fields) {
    if (structural(name)) continue;
    for (const std::string* leaf : string_leaves(value))
      KELNO_TRY_VOID(core::anon::scan_with(*leaf, policy, known, backends));
  }
  return {};
}

// The namespace's persistent egress session, created (and seeded from the
// vault) on first use. It keeps the policy copy it was created with.
Result<SessionAnonymizer*> persistent_session(AnonGate& gate, const std::string& ns, const AnonPolicy& policy) {
  // Looked up by namespace alone: once a session exists, the policy passed in is not consulted.
  if (auto it = gate.egress_sessions.find(ns); it != gate.egress_sessions.end()) return &it->second;
  std::optional<SessionAnonymizer> created;
  if (policy.scope == "memory") {
    if (!gate.memory_key)
      return std::unexpected(KelnoError::validation("anonymization scope \"memory\" needs an encrypted memory"));
    KELNO_TRY(auto keyed, SessionAnonymizer::create_keyed(policy, gate.memory_key->bytes()));
    created.emplace(std::move(keyed));
  } else {
    KELNO_TRY(auto plain, SessionAnonymizer::create(policy));
    created.emplace(std::move(plain));
  }
  // Seeds are taken only after the session was created, so a refused policy or a missing key does
  // not use them up.
  created->seed(gate.take_seeds(ns));
  return &gate.egress_sessions.emplace(ns, std::move(*created)).first->second;
}

}  // namespace

std::vector<const std::string*> string_leaves(const nlohmann::json& value) {
  std::vector<const std::string*> out;
  collect_leaves(value, out);
  return out;
}

Result<void> transform_value_tree(SessionAnonymizer& session, nlohmann::json& value,
                                  const std::vector<std::string>& known, const DetectorBackends& backends) {
  if (value.is_string()) {
    KELNO_TRY(auto done, session.transform_text_with(value.get_ref<const std::string&>(), known, backends));
    // The second member counts replacements; at 0 the value is not assigned at all.
    if (done.second > 0) value = std::move(done.first);
  } else if (value.is_array()) {
    for (auto& element : value) KELNO_TRY_VOID(transform_value_tree(session, element, known, backends));
  } else if (value.is_object()) {
    for (auto& [key, element] : value.items()) {
      if (structural(key)) continue;
      KELNO_TRY_VOID(transform_value_tree(session, element, known, backends));
    }
  }
  return {};
}

Result<void> transform_grain(SessionAnonymizer& session, core::DeserializedGrain& grain,
                             const std::vector<std::string>& known, const DetectorBackends& backends) {
  // Identity fields go first, so their tokens are assigned before the free text of the same grain
  // is scanned.
  for (std::string_view name : kIdentityFields) {
    const auto it = grain.fields.find(name);
    if (it == grain.fields.end() || !it->second.is_string()) continue;
    it->second = session.transform_value(kIdentityCategory, it->second.get_ref<const std::string&>());
  }
  // Sorted, so counter tokens are handed out in the same order on every run.
  std::vector<std::string_view> names;
  // The views point at the field map's keys. They stay valid because the loop below replaces
  // values and neither adds nor removes fields.
  for (const auto& [name, value] : grain.fields) {
    if (!structural(name) && !is_identity_field(name)) names.push_back(name);
  }
  std::ranges::sort(names);
  for (std::string_view name : names)
    KELNO_TRY_VOID(transform_value_tree(session, grain.fields.find(name)->second, known, backends));
  return {};
}

Result<void> egress_grains(AnonGate& gate, std::optional<std::string_view> ns,
                           std::vector<core::DeserializedGrain>& grains) {
  if (!gate.engaged()) return {};
  // Checked before any grain is touched, so a broken policy fails the whole batch instead of
  // letting it through unchanged.
  if (gate.policy_error) return std::unexpected(KelnoError::validation(*gate.policy_error));

  // First pass: each grain's namespace and policy (looked up once per
  // namespace); identities are remembered before any scan, so this very
  // batch's identities already count as known.
  std::map<std::string, std::optional<AnonPolicy>, std::less<>> policies;
  // One map position per grain, by index. Inserting into a std::map leaves existing iterators
  // valid, so positions saved early survive later namespaces.
  std::vector<std::map<std::string, std::optional<AnonPolicy>, std::less<>>::const_iterator> of_grain;
  of_grain.reserve(grains.size());
  for (const core::DeserializedGrain& grain : grains) {
    std::string name = egress_namespace_of(grain, ns);
    auto it = policies.find(name);
    // A namespace without a policy is stored too, as an empty optional, which saves asking the
    // gate again and marks its grains to be left alone.
    if (it == policies.end()) {
      KELNO_TRY(auto policy, gate.effective(name));
      it = policies.emplace(std::move(name), std::move(policy)).first;
    }
    if (it->second) {
      for (const std::string& value : collect_identities(grain.fields)) gate.remember_identity(it->first, value);
    }
    of_grain.push_back(it);
  }

  // Copied after the whole first pass: when grain 0 mentions a name in its text and grain 2 of the
  // same namespace carries it as an identity, the scan of grain 0 already has that name.
  std::map<std::string, std::vector<std::string>, std::less<>> known;
  for (const auto& [name, policy] : policies) {
    if (!policy) continue;
    const auto it = gate.known_identities.find(name);
    known.emplace(name, it == gate.known_identities.end() ? std::vector<std::string>{} : it->second);
  }
  const DetectorBackends backends = gate.detector_list();

  std::map<std::string, SessionAnonymizer, std::less<>> context_sessions;
  for (std::size_t i = 0; i < grains.size(); ++i) {
    const auto& [name, policy] = *of_grain[i];
    if (!policy) continue;
    // The lookup cannot miss, because the loop above added an entry for every namespace that has a
    // policy.
    const std::vector<std::string>& known_here = known.find(name)->second;
    // Mode is tested before scope, so an audit policy opens no session, even with memory scope,
    // and needs no memory key here.
    if (policy->mode == "audit") {
      KELNO_TRY_VOID(audit_grain(grains[i], *policy, known_here, backends));
    } else if (persistent_scope(*policy)) {
      KELNO_TRY(SessionAnonymizer * session, persistent_session(gate, name, *policy));
      KELNO_TRY_VOID(transform_grain(*session, grains[i], known_here, backends));
      // Trimmed after each finished grain, so the mapping is not left to grow over a long batch.
      session->evict_to(kSessionMappingCap);
    } else {
      // Grains of one namespace share this session within the call, and with it one mapping of
      // values to tokens.
      auto it = context_sessions.find(name);
      if (it == context_sessions.end()) {
        KELNO_TRY(auto created, SessionAnonymizer::create(*policy));
        it = context_sessions.emplace(name, std::move(created)).first;
      }
      KELNO_TRY_VOID(transform_grain(it->second, grains[i], known_here, backends));
    }
  }

  // At most one session is handed over: the first in name order that replaced something. If a has
  // an empty mapping while b and c do not, b is kept. When all are empty, last_context is left
  // alone.
  for (auto& [name, session] : context_sessions) {
    if (session.mapping().empty()) continue;
    gate.last_context.emplace(name, std::move(session));
    break;
  }
  return {};
}


Result<void> egress_texts(AnonGate& gate, std::string_view ns, std::optional<std::string_view> category,
                          std::vector<std::string>& texts) {
  if (!gate.engaged()) return {};
  if (gate.policy_error) return std::unexpected(KelnoError::validation(*gate.policy_error));
  KELNO_TRY(auto policy, gate.effective(ns));
  if (!policy) return {};
  const std::string name(ns);
  const auto it = gate.known_identities.find(name);
  const std::vector<std::string> known = it == gate.known_identities.end() ? std::vector<std::string>{} : it->second;
  const DetectorBackends backends = gate.detector_list();
  // The category plays no part here: in audit mode an identity value is scanned as free text like
  // the others.
  if (policy->mode == "audit") {
    for (const std::string& text : texts) KELNO_TRY_VOID(core::anon::scan_with(text, *policy, known, backends));
    return {};
  }
  // Rewritten into a copy: on an error the caller's texts stay as they were.
  auto rewrite = [&](SessionAnonymizer& session) -> Result<void> {
    std::vector<std::string> out = texts;
    for (std::string& text : out) {
      if (category) {
        // With a category the whole text counts as one identity and is replaced without running
        // the detectors.
        text = session.transform_value(*category, text);
        continue;
      }
      KELNO_TRY(auto done, session.transform_text_with(text, known, backends));
      if (done.second > 0) text = std::move(done.first);
    }
    texts = std::move(out);
    return {};
  };
  if (persistent_scope(*policy)) {
    // Making the session comes before taking the seeds, so a failure there leaves them for a later
    // call. The entry stays in the gate even if the rewrite then fails.
    if (!gate.egress_sessions.contains(name)) {
      // The gate's own session maker, whose message for a memory without
      // key material names where the token key comes from.
      KELNO_TRY(auto created, gate.make_session(*policy));
      created.seed(gate.take_seeds(name));
      gate.egress_sessions.emplace(name, std::move(created));
    }
    SessionAnonymizer& session = gate.egress_sessions.find(name)->second;
    KELNO_TRY_VOID(rewrite(session));
    session.evict_to(kSessionMappingCap);
    return {};
  }
  KELNO_TRY(auto session, gate.make_session(*policy));
  session.seed(gate.take_seeds(name));
  KELNO_TRY_VOID(rewrite(session));
  // Reached only after a successful rewrite. A session that replaced nothing is dropped, and
  // last_context keeps what it held.
  if (!session.mapping().empty()) gate.last_context.emplace(name, std::move(session));
  return {};
}

}  // namespace kelno::store
