#include "store/edges/pair_versions.hpp"

#include <algorithm>
#include <set>

#include "core/authz/ns_scope.hpp"
#include "core/record/grain_reader.hpp"
#include "core/text/unicode.hpp"
#include "store/kelno.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/version_links.hpp"
#include "store/write/index_view.hpp"

namespace kelno::store {

namespace {

constexpr std::string_view kLatestHash = "SELECT hash FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3";
constexpr std::string_view kVersionRow = "SELECT blob, supersedes FROM grains WHERE hash = ?1";
constexpr std::string_view kCurrentSubjects = "SELECT DISTINCT s FROM triples WHERE ns=?1 AND p=?2 AND cur=1";
constexpr std::string_view kCurrentSeqs = "SELECT seq FROM triples WHERE ns=?1 AND p=?2 AND cur=1";

std::optional<core::Hash> hash_column(const std::vector<Row>& rows) {
  if (rows.empty()) return std::nullopt;
  auto bytes = rows.front().blob(0);
  if (!bytes) return std::nullopt;
  auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*bytes));
  if (!hash) return std::nullopt;
  return *hash;
}

// The subjects as the egress step lets them out: the grains stating the
// current triples, rewritten for `ns`, then their subject fields.
core::Result<std::vector<std::string>> egressed_subjects(Kelno& store, std::string_view ns, std::int64_t ns_id,
                                                         std::int64_t relation_id) {
  KELNO_TRY(auto rows, store.db().query(kCurrentSeqs, {ns_id, relation_id}));
  std::vector<core::DeserializedGrain> grains;
  grains.reserve(rows.size());
  for (const Row& row : rows) {
    auto seq = row.integer(0);
    if (!seq) continue;
    KELNO_TRY(auto grain, grain_by_seq(store.db(), *seq));
    if (!grain) continue;
    grains.push_back(std::move(*grain));
  }
  KELNO_TRY_VOID(egress_exit(store, ns, grains));
  std::set<std::string> subjects;
  for (const auto& grain : grains) {
    if (auto subject = grain.get_str("subject")) subjects.emplace(*subject);
  }
  return std::vector<std::string>(subjects.begin(), subjects.end());
}

// True when the record states (ns, subject, relation): a supersession may
// cross to another namespace, subject or relation, and a version there
// belongs to that other pair, not to this one.
bool states_pair(const core::DeserializedGrain& record, std::string_view ns, std::string_view subject,
                 std::string_view relation) {
  const GrainView view = extract_view(record);
  return view.namespace_ == ns && view.subject == subject && view.relation == relation;
}

}  // namespace

core::Result<std::vector<core::Hash>> version_chain(Kelno& store, std::string_view ns_given,
                                                    std::string_view subject_given, std::string_view relation_given) {
  std::vector<core::Hash> out;
  KELNO_TRY_VOID(core::require_exact_ns("history", ns_given));
  // Names are stored in NFC; the pair is looked up and compared in that form.
  KELNO_TRY(const std::string ns, core::to_nfc(ns_given));
  KELNO_TRY(const std::string subject, core::to_nfc(subject_given));
  KELNO_TRY(const std::string relation, core::to_nfc(relation_given));
  KELNO_TRY(auto n, store.term_lookup(ns));
  KELNO_TRY(auto s, store.term_lookup(subject));
  KELNO_TRY(auto p, store.term_lookup(relation));
  if (!n || !s || !p) return out;
  KELNO_TRY(auto head_rows, store.db().query(kLatestHash, {*n, *s, *p}));
  std::optional<core::Hash> at = hash_column(head_rows);
  // Content addressing makes a cycle impossible in a sound file; the set
  // keeps a damaged one from looping.
  std::set<core::Hash> seen;
  std::optional<core::Hash> newer;
  while (at && seen.insert(*at).second) {
    KELNO_TRY(auto version, read_version(store, kVersionRow, *at, newer));
    if (!version) break;
    if (states_pair(version->record, ns, subject, relation)) out.push_back(*at);
    newer = at;
    at = version->previous;
  }
  return out;
}

core::Result<std::vector<std::string>> subjects_with_relation(Kelno& store, std::string_view ns,
                                                              std::string_view relation) {
  std::vector<std::string> out;
  KELNO_TRY(auto n, store.term_lookup(ns));
  KELNO_TRY(auto p, store.term_lookup(relation));
  if (!n || !p) return out;
  if (egress_engaged(store)) return egressed_subjects(store, ns, *n, *p);
  KELNO_TRY(auto rows, store.db().query(kCurrentSubjects, {*n, *p}));
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto id = row.integer(0);
    if (!id) continue;
    KELNO_TRY(auto text, store.term_str(*id));
    if (text) out.push_back(std::move(*text));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelno::store
