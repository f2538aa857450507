#include "store/governance/anon_policies.hpp"

#include <algorithm>
#include <unordered_map>

#include "store/governance/anon_vault.hpp"
#include "store/kelno.hpp"

namespace kelno::store {
namespace {

constexpr std::string_view kPolicyPrefix = "anon:";

// Up to the cap of distinct subjects of each namespace's facts, in backend
// order, become known identities of the namespace. The subject ids of all
// namespaces are resolved in one pass over the handle's term cache (a
// lookup per id would scan the whole cache each time); the backend answers
// for ids the cache does not hold.
Result<void> learn_subjects(Kelno& store, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::pair<const std::string*, std::vector<std::int64_t>>> subjects;
  std::unordered_map<std::int64_t, std::optional<std::string>> texts;
  for (const auto& [ns, value] : rows) {
    KELNO_TRY(auto ns_id, store.term_lookup(ns));
    if (!ns_id) continue;
    KELNO_TRY(auto found, store.db().query("SELECT DISTINCT s FROM triples WHERE ns=?1 LIMIT 1024", {*ns_id}));
    std::vector<std::int64_t> ids;
    for (const Row& row : found) {
      if (const auto id = row.integer(0)) {
        ids.push_back(*id);
        texts.emplace(*id, std::nullopt);
      }
    }
    subjects.emplace_back(&ns, std::move(ids));
  }
  if (texts.empty()) return {};
  for (const auto& [text, id] : store.term_ids()) {
    if (const auto it = texts.find(id); it != texts.end()) it->second = text;
  }
  for (auto& [id, text] : texts) {
    if (text) continue;
    KELNO_TRY(text, store.db().lookup_term_str(id));
  }
  for (const auto& [ns, ids] : subjects) {
    for (std::int64_t id : ids) {
      if (const auto& text = texts.at(id)) store.anon().remember_identity(*ns, *text);
    }
  }
  return {};
}

}  // namespace

Result<void> reload_anon_policies(Kelno& store) {
  KELNO_TRY(auto rows, store.meta_scan(kPolicyPrefix));
  // The scan has no order of its own; by key, the failure named among
  // several unreadable rows is the same on every backend.
  std::ranges::sort(rows);
  AnonGate& gate = store.anon();
  gate.policies.clear();
  gate.policy_error.reset();
  for (const auto& [ns, value] : rows) {
    auto parsed = core::anon::AnonPolicy::from_json(value);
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
      gate.vault_seeds.insert_or_assign(ns, std::move(pairs));
    }
  }
  return learn_subjects(store, rows);
}

}  // namespace kelno::store
