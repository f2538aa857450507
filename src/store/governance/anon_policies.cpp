#include "store/governance/anon_policies.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/anon/anon_text.hpp"
#include "core/anon/token_template.hpp"
#include "core/authz/ns_scope.hpp"
#include "core/text/trim.hpp"
#include "core/record/grain_reader.hpp"
#include "store/governance/anon_vault.hpp"
#include "store/governance/identity_fields.hpp"
#include "store/kelno.hpp"

namespace kelno::store {
namespace {

using core::KelnoError;
using core::anon::AnonPolicy;

constexpr std::string_view kPolicyPrefix = "anon:";
constexpr std::string_view kReaderVersionKey = "min_reader_version";

// Value-derived tokens (ingress, scope "memory") and the vault are keyed
// from the memory's key material; a policy that needs them is refused on a
// handle without it rather than failing at its first read or write.
bool needs_key_material(const AnonPolicy& policy) {
  return policy.mode == "both" || policy.mode == "ingress" || policy.scope == "memory" || policy.vault;
}

std::string key_material_message(const AnonPolicy& policy) {
  return "anonymization mode \"" + policy.mode + "\" / scope \"" + policy.scope +
         "\" needs key material: value-derived pseudonym tokens and the mapping vault are keyed from either "
         "anon_key (a host-supplied 32-byte key from your KMS \u2014 works on every backend, including postgres: "
         "the anon_key= keyword of Kelno(...)) or, on the file backend, the page key (open it with "
         "passphrase=)";
}

// Raises "min_reader_version" to this build's version; never lowers it.
Result<void> stamp_policy_reader_version(Kelno& store) {
  KELNO_TRY(auto stored, store.meta_get(kReaderVersionKey));
  if (stored && !version_lt(*stored, kModuleVersion)) return {};
  KELNO_TRY_VOID(store.meta_put(kReaderVersionKey, kModuleVersion));
  return {};
}

std::string policy_key(std::string_view ns) {
  std::string key(kPolicyPrefix);
  key.append(ns);
  return key;
}

// Fact and subject rows of the namespace; link rows (whose subject is the
// linking grain's own address) are not identities.
constexpr std::string_view kSubjectsSql =
    "SELECT DISTINCT t.s FROM triples t JOIN grains g ON g.seq = t.seq WHERE t.ns=?1 AND (t.p IS NULL OR t.s = g.s) "
    "LIMIT 1024";
// The identity fields other than the subject are not indexed: they are read
// from every record of the namespace, oldest first (the order a live handle
// met them in), a page at a time.
constexpr std::string_view kRecordPageSql =
    "SELECT seq, blob FROM grains WHERE ns=?1 AND seq > ?2 ORDER BY seq LIMIT 4096";

bool at_cap(Kelno& store, const std::string& ns) {
  const auto& known = store.anon().known_identities;
  const auto it = known.find(ns);
  return it != known.end() && it->second.size() >= kKnownIdentityCap;
}

// The other identity values of every record of the namespace, until the
// namespace holds as many known identities as it may.
Result<void> learn_record_identities(Kelno& store, const std::string& ns, std::int64_t ns_id) {
  std::int64_t after = 0;
  while (!at_cap(store, ns)) {
    KELNO_TRY(auto page, store.db().query(kRecordPageSql, {ns_id, after}));
    if (page.empty()) break;
    for (const Row& row : page) {
      if (const auto seq = row.integer(0)) after = std::max(after, *seq);
      const auto blob = row.blob(1);
      if (!blob) continue;
      KELNO_TRY(auto grain, core::deserialize_blob(std::span<const std::uint8_t>(*blob)));
      for (const std::string& v : collect_identities(grain.fields, /*with_subject=*/false))
        store.anon().remember_identity(ns, v);
    }
  }
  return {};
}

// Up to the cap of distinct subjects of each namespace, in backend order,
// then the other identity values of all its records, become known
// identities of the namespace, so that a reopened handle knows every
// identity a live one would. The subject ids of all namespaces are resolved
// in one pass over the handle's term cache (a lookup per id would scan the
// whole cache each time); the backend answers for ids the cache does not
// hold.
Result<void> learn_identities(Kelno& store, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::pair<const std::string*, std::vector<std::int64_t>>> subjects;
  std::vector<std::pair<const std::string*, std::int64_t>> namespaces;
  std::unordered_map<std::int64_t, std::optional<std::string>> texts;
  for (const auto& [ns, value] : rows) {
    KELNO_TRY(auto ns_id, store.term_lookup(ns));
    if (!ns_id) continue;
    KELNO_TRY(auto found, store.db().query(kSubjectsSql, {*ns_id}));
    std::vector<std::int64_t> ids;
    for (const Row& row : found) {
      if (const auto id = row.integer(0)) {
        ids.push_back(*id);
        texts.emplace(*id, std::nullopt);
      }
    }
    subjects.emplace_back(&ns, std::move(ids));
    namespaces.emplace_back(&ns, *ns_id);
  }
  if (!texts.empty()) {
    for (const auto& [text, id] : store.term_ids()) {
      if (const auto it = texts.find(id); it != texts.end()) it->second = text;
    }
    for (auto& [id, text] : texts) {
      if (text) continue;
      KELNO_TRY(text, store.db().lookup_term_str(id));
    }
  }
  for (const auto& [ns, ids] : subjects) {
    for (std::int64_t id : ids) {
      if (const auto& text = texts.at(id)) store.anon().remember_identity(*ns, *text);
    }
  }
  for (const auto& [ns, ns_id] : namespaces) KELNO_TRY_VOID(learn_record_identities(store, *ns, ns_id));
  return {};
}

// Under ingress pseudonymization the stored subjects are tokens: the clear
// identities live only in the vault, and a reopened handle must know them
// to keep catching their mentions in free text.
void learn_vault_identities(AnonGate& gate, const std::string& ns, const AnonPolicy& policy,
                            const std::vector<core::anon::TokenPair>& pairs) {
  for (const auto& [token, value] : pairs) {
    auto parts = core::anon::parse_token_parts(policy.placeholder, token);
    if (parts && core::anon::ascii_lower(parts->first) == kIdentityCategory) gate.remember_identity(ns, value);
  }
}

}  // namespace

Result<void> set_anon_policy(Kelno& store, std::string_view ns, std::string_view policy_json) {
  if (core::is_blank(ns)) return std::unexpected(KelnoError::validation("anonymization policy needs a namespace"));
  KELNO_TRY_VOID(core::require_exact_ns("an anonymization policy", ns));
  KELNO_TRY(AnonPolicy policy, AnonPolicy::from_json(policy_json));
  if (needs_key_material(policy) && !store.anon().memory_key)
    return std::unexpected(KelnoError::validation(key_material_message(policy)));
  // The row and the stamp commit together: a row an older build could
  // open the memory past would have it read what the policy hides.
  KELNO_TRY_VOID(with_txn(store.db(), [&](Db&) -> Result<void> {
    KELNO_TRY_VOID(store.meta_put(policy_key(ns), policy.to_json()));
    return stamp_policy_reader_version(store);
  }));
  store.reader_version_unstamped() = false;
  return reload_anon_policies(store);
}

Result<void> clear_anon_policy(Kelno& store, std::string_view ns) {
  KELNO_TRY_VOID(store.meta_delete(policy_key(ns)));
  return reload_anon_policies(store);
}

std::vector<std::pair<std::string, std::string>> anon_declared(Kelno& store) {
  std::vector<std::pair<std::string, std::string>> out;
  // `policies` is ordered by namespace bytes already.
  for (const auto& [ns, policy] : store.anon().policies) out.emplace_back(ns, policy.mode);
  return out;
}

Result<std::vector<std::pair<std::string, AnonPolicy>>> anon_policies(Kelno& store) {
  KELNO_TRY(auto rows, store.meta_scan(kPolicyPrefix));
  std::ranges::sort(rows);
  std::vector<std::pair<std::string, AnonPolicy>> out;
  out.reserve(rows.size());
  for (auto& [ns, value] : rows) {
    auto parsed = AnonPolicy::from_json(value);
    if (!parsed) {
      return std::unexpected(KelnoError::validation(std::string(kPolicyPrefix) + ns +
                                                    " policy row is unreadable: " + parsed.error().to_string()));
    }
    out.emplace_back(std::move(ns), std::move(*parsed));
  }
  return out;
}

Result<std::optional<std::string>> anon_active_mode(Kelno& store, std::string_view ns) {
  KELNO_TRY(auto policy, store.anon().effective(ns));
  if (!policy) return std::optional<std::string>();
  return std::optional<std::string>(std::move(policy->mode));
}

std::vector<std::string> anon_known_identities(Kelno& store, std::string_view ns) {
  const auto& known = store.anon().known_identities;
  const auto it = known.find(ns);
  return it == known.end() ? std::vector<std::string>{} : it->second;
}

Result<void> learn_all_identities(Kelno& store) {
  KELNO_TRY(auto found, store.db().query("SELECT t.term FROM ns_reg r JOIN terms t ON t.id = r.ns", {}));
  std::vector<std::pair<std::string, std::string>> names;
  for (const Row& row : found) {
    if (auto name = row.text(0)) names.emplace_back(std::string(*name), std::string());
  }
  std::ranges::sort(names);
  return learn_identities(store, names);
}

Result<void> reload_anon_policies(Kelno& store) {
  KELNO_TRY(auto rows, store.meta_scan(kPolicyPrefix));
  // The scan has no order of its own; by key, the failure named among
  // several unreadable rows is the same on every backend.
  std::ranges::sort(rows);
  AnonGate& gate = store.anon();
  gate.policies.clear();
  gate.policy_error.reset();
  for (const auto& [ns, value] : rows) {
    auto parsed = AnonPolicy::from_json(value);
    if (!parsed) {
      gate.policy_error = std::string(kPolicyPrefix) + ns + " policy row is unreadable (" +
                          parsed.error().to_string() +
                          ") \xE2\x80\x94 egress reads fail closed until it is repaired with `anonymize set/clear`";
      continue;
    }
    gate.policies.insert_or_assign(ns, std::move(*parsed));
  }
  if (gate.vault_key) {
    for (const auto& [ns, policy] : gate.vault_namespaces()) {
      KELNO_TRY(auto pairs, read_vault(store, *gate.vault_key, ns));
      learn_vault_identities(gate, ns, policy, pairs);
      gate.vault_seeds.insert_or_assign(ns, std::move(pairs));
    }
  }
  return learn_identities(store, rows);
}

}  // namespace kelno::store
