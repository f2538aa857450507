#include "store/recall/head_records.hpp"

#include <algorithm>
#include <map>

#include "core/authz/ns_scope.hpp"
#include "store/kelno.hpp"
#include "store/read_hold.hpp"
#include "store/term_lookups.hpp"

namespace kelno::store {
namespace {

// The heads and their records through each head's sequence number (a rowid
// lookup); the row's own address comes back too, so that a head whose seq
// does not name its grain is read again through its address.
constexpr std::string_view kBySeq =
    "SELECT e.s, e.hash, g.blob, g.hash FROM entity_latest e LEFT JOIN grains g ON g.seq = e.seq "
    "WHERE e.ns=?1 AND e.p=?2 AND e.s IN ({})";
constexpr std::string_view kByHash =
    "SELECT e.s, e.hash, g.blob, g.hash FROM entity_latest e LEFT JOIN grains g ON g.hash = e.hash "
    "WHERE e.ns=?1 AND e.p=?2 AND e.s IN ({})";

struct Wanted {
  std::int64_t term;
  std::size_t index;  // into the caller's subjects
};

std::string in_statement(std::string_view form, std::span<const Wanted> slice) {
  std::vector<std::int64_t> terms;
  terms.reserve(slice.size());
  for (const Wanted& w : slice) terms.push_back(w.term);
  std::string sql(form.substr(0, form.find("{}")));
  sql += seq_csv(terms);
  sql += form.substr(form.find("{}") + 2);
  return sql;
}

// Reads one slice through `form`; the subjects whose row named another
// grain than their head are left in `again` (only through the seq form).
Result<void> read_slice(Kelno& store, std::string_view form, std::int64_t ns, std::int64_t relation,
                        std::span<const Wanted> slice, std::vector<std::optional<StoredRecord>>& out,
                        std::vector<Wanted>* again) {
  std::multimap<std::int64_t, std::size_t> by_term;
  for (const Wanted& w : slice) by_term.emplace(w.term, w.index);
  KELNO_TRY(auto rows, store.db().query(in_statement(form, slice), {ns, relation}));
  for (Row& row : rows) {
    const auto term = row.integer(0);
    const auto* head = std::get_if<Bytes>(&row.values[1]);
    if (!term || head == nullptr) continue;
    const auto* found = std::get_if<Bytes>(&row.values[3]);
    const bool names_head = found != nullptr && *found == *head;
    if (!names_head && again != nullptr) {
      for (auto [it, end] = by_term.equal_range(*term); it != end; ++it) again->push_back({*term, it->second});
      continue;
    }
    KELNO_TRY(auto address, core::Hash::try_from_bytes(std::span<const std::uint8_t>(*head)));
    if (row.is_null(2)) return std::unexpected(core::KelnoError::not_found(address));
    auto* blob = std::get_if<Bytes>(&row.values[2]);
    if (blob == nullptr) return std::unexpected(core::KelnoError::storage("blob column not a blob"));
    for (auto [it, end] = by_term.equal_range(*term); it != end; ++it) out[it->second] = StoredRecord{address, *blob};
  }
  return {};
}

}  // namespace

Result<std::vector<std::optional<StoredRecord>>> head_records(Kelno& store, std::string_view ns,
                                                              std::span<const std::string> subjects,
                                                              std::string_view relation) {
  KELNO_TRY_VOID(core::require_exact_ns("latest", ns));
  std::vector<std::optional<StoredRecord>> out(subjects.size());
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  KELNO_TRY(auto relation_id, store.term_lookup(relation));
  KELNO_TRY(auto terms, term_lookups(store, subjects));
  std::vector<Wanted> wanted;
  wanted.reserve(subjects.size());
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (terms[i]) wanted.push_back({*terms[i], i});
  }
  if (!ns_id || !relation_id || wanted.empty()) return out;
  // One snapshot for every statement, so that the heads read agree.
  const ReadHold hold(store.db());
  std::vector<Wanted> again;
  for (std::size_t first = 0; first < wanted.size(); first += kHeadRecordsPerStatement) {
    const auto slice = std::span(wanted).subspan(first, std::min(kHeadRecordsPerStatement, wanted.size() - first));
    KELNO_TRY_VOID(read_slice(store, kBySeq, *ns_id, *relation_id, slice, out, &again));
  }
  for (std::size_t first = 0; first < again.size(); first += kHeadRecordsPerStatement) {
    const auto slice = std::span(again).subspan(first, std::min(kHeadRecordsPerStatement, again.size() - first));
    KELNO_TRY_VOID(read_slice(store, kByHash, *ns_id, *relation_id, slice, out, nullptr));
  }
  return out;
}

}  // namespace kelno::store
