/*
 * Follows the links between versions of a grain in both directions. The backward walks, history
 * and supersession_chain, step from an address to the one its supersedes link names, and hand
 * read_version the address they came from so that each step can be checked against the one before.
 * supersession_map goes one step forward for a list of addresses and tests each link against the
 * successor's own record. open_forks follows no link: it finds the triples with several rows in
 * heads and asks heads() for each. Texts pass egress after the reads, and a failed read or check
 * ends the call with its error instead of a partial answer.
 */
#include "store/recall/history.hpp"

#include "core/kelno_error.hpp"
#include "core/record/grain_reader.hpp"
#include "store/kelno.hpp"
#include "store/recall/term_names.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/version_links.hpp"

namespace kelno::store {
namespace {

// The first two columns stand in the same order as in kPredecessorRow, because read_version is run
// with either statement; superseded_by must stay third, as history hands the row on with column
// index 2.
constexpr std::string_view kVersionRow = "SELECT blob, supersedes, superseded_by FROM grains WHERE hash = ?1";
constexpr std::string_view kPredecessorRow = "SELECT blob, supersedes FROM grains WHERE hash = ?1";
// The left join keeps a grain whose successor has no row: the blob then comes back null and
// check_mapped sees a link without a record, where an inner join would hide the link.
constexpr std::string_view kSuccessorRow =
    "SELECT g.superseded_by, n.blob FROM grains g LEFT JOIN grains n ON n.hash = g.superseded_by WHERE g.hash = ?1";
constexpr std::string_view kForkedTriples = "SELECT ns, s, p FROM heads GROUP BY ns, s, p HAVING COUNT(*) > 1";

// The first 32 bytes of a row's own address (its hash column); none for a
// null, non-blob or short one, which leaves the row out of the map (verify()
// counts it as a hash mismatch).
std::optional<core::Hash> address_column(const Row& row, std::size_t column) {
  auto bytes = row.blob(column);
  if (!bytes || bytes->size() < 32) return std::nullopt;
  auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*bytes));
  if (!hash) return std::nullopt;
  return *hash;
}

}  // namespace

namespace {

// Each object text through the egress of its own version's namespace, the
// versions of one namespace together, in chain order.
core::Result<void> egress_objects(Kelno& store, std::vector<HistoryEntry>& entries) {
  std::vector<bool> done(entries.size(), false);
  for (std::size_t first = 0; first < entries.size(); ++first) {
    // For the namespaces a, b, a the first round gathers entries 0 and 2, the second gathers entry
    // 1, and entry 2 is skipped here as already done.
    if (done[first]) continue;
    const std::string ns = entries[first].ns;
    std::vector<std::size_t> members;
    std::vector<std::string> objects;
    for (std::size_t i = first; i < entries.size(); ++i) {
      if (done[i] || entries[i].ns != ns) continue;
      done[i] = true;
      members.push_back(i);
      objects.push_back(entries[i].object);
    }
    // The texts are changed in place and objects[k] goes back to entries[members[k]], so both
    // lists must keep the same length and order.
    KELNO_TRY_VOID(egress_strings_exit(store, ns, std::nullopt, objects));
    for (std::size_t k = 0; k < members.size(); ++k) entries[members[k]].object = std::move(objects[k]);
  }
  return {};
}

}  // namespace

core::Result<std::vector<HistoryEntry>> history(Kelno& store, std::string_view ns, std::string_view subject,
                                                std::string_view relation, const ReadableNs& readable) {
  KELNO_TRY(auto head, latest(store, ns, subject, relation));
  std::vector<HistoryEntry> out;
  if (!head) return out;
  std::optional<core::Hash> at = head->hash;
  // The version whose supersedes link led to `at`: its record replaces
  // `at`, which confirms `at`'s superseded_by when it names it.
  std::optional<core::Hash> newer;
  // Versions walked, shown or not: the bound is on the walk.
  std::size_t walked = 0;
  // Refused versions use up the bound too: if 100 of the 513 versions walked are refused, 413
  // entries come back.
  while (at && walked <= kMaxHistoryEntries) {
    KELNO_TRY(auto version, read_version(store, kVersionRow, *at, newer));
    // An address without a version ends the walk, and the entries gathered so far are the answer.
    if (!version) break;
    ++walked;
    const core::DeserializedGrain& grain = version->record;
    // Runs before the readable test, so a damaged link fails the call even at a version that would
    // be left out.
    KELNO_TRY(auto successor, checked_successor(store, version->row, 2, *at, newer));
    std::string version_ns(grain.get_str("namespace").value_or("shared"));
    if (readable(version_ns)) {
      out.push_back(HistoryEntry{std::string(grain.get_str("object").value_or("")), *at,
                                 grain.get_i64("created_at").value_or(0), grain.get_f64("confidence").value_or(0.0),
                                 successor, std::move(version_ns)});
    }
    // Must be set before `at` moves on, since the next round checks the older version against the
    // one just read.
    newer = at;
    at = version->previous;
  }
  if (egress_engaged(store) && !out.empty()) KELNO_TRY_VOID(egress_objects(store, out));
  return out;
}

core::Result<std::vector<core::Hash>> supersession_chain(Kelno& store, const core::Hash& hash) {
  std::vector<core::Hash> chain{hash};
  std::optional<core::Hash> newer;
  for (;;) {
    KELNO_TRY(auto version, read_version(store, kPredecessorRow, chain.back(), newer));
    // A given address that has no version therefore yields a chain of that address alone.
    if (!version || !version->previous) return chain;
    newer = chain.back();
    chain.push_back(*version->previous);
    // No address is compared with the earlier ones here, so a loop is caught by length: 64
    // addresses pass, and the push that makes 65 turns the whole answer into an error.
    if (chain.size() > kMaxChainLinks) return std::unexpected(core::KelnoError::supersession_cycle(hash));
  }
}

namespace {

// A successor the map reports, checked against the successor's record:
// (address, its successor, the successor's record or none when it has no
// row) as the statements below return them.
core::Result<void> check_mapped(Kelno& store, const core::Hash& from, const core::Hash& to,
                                const std::optional<Bytes>& record) {
  // A successor without a row is not refused outright: check_vanished decides, and when it
  // succeeds the caller still puts the link in the map.
  if (!record) return check_vanished(store, from, LinkColumn::SupersededBy, to);
  return check_successor_record(from, to, std::span<const std::uint8_t>(*record));
}

}  // namespace

core::Result<std::map<core::Hash, core::Hash>> supersession_map(Kelno& store, std::span<const core::Hash> hashes) {
  std::map<core::Hash, core::Hash> map;
  if (hashes.empty()) return map;
  Db& db = store.db();
  // Both routes apply the same checks and differ in the number of statements: one for the whole
  // list here, one per address below. An address given twice ends up in the map once either way.
  if (db.prefers_batched_reads()) {
    std::string placeholders;
    Params params;
    params.reserve(hashes.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      // Three hashes give "?1,?2,?3"; the parameters are pushed in the same order, so number i + 1
      // binds hashes[i].
      placeholders += (i ? ",?" : "?") + std::to_string(i + 1);
      params.push_back(hash_param(hashes[i]));
    }
    KELNO_TRY(auto rows, db.query("SELECT g.hash, g.superseded_by, n.blob FROM grains g\n"
                                  "LEFT JOIN grains n ON n.hash = g.superseded_by\n"
                                  "WHERE g.superseded_by IS NOT NULL AND g.hash IN (" +
                                      placeholders + ")",
                                  std::move(params)));
    for (const Row& row : rows) {
      auto from = address_column(row, 0);
      if (!from) continue;
      KELNO_TRY(auto to, link_address(row, 1, *from, LinkColumn::SupersededBy));
      if (!to) continue;
      KELNO_TRY_VOID(check_mapped(store, *from, *to, row.blob(2)));
      map.emplace(*from, *to);
    }
    return map;
  }
  for (const core::Hash& hash : hashes) {
    KELNO_TRY(auto rows, db.query_hot(kSuccessorRow, {hash_param(hash)}));
    if (rows.empty()) continue;
    KELNO_TRY(auto to, link_address(rows.front(), 0, hash, LinkColumn::SupersededBy));
    // kSuccessorRow does not filter out null links as the batched statement does, so a grain
    // without a successor is dropped here.
    if (!to) continue;
    KELNO_TRY_VOID(check_mapped(store, hash, *to, rows.front().blob(1)));
    map.emplace(hash, *to);
  }
  return map;
}

core::Result<std::vector<ForkGroup>> open_forks(Kelno& store) {
  KELNO_TRY(auto rows, store.db().query(kForkedTriples, {}));
  std::vector<ForkGroup> groups;
  TermNames text_of(store);
  for (const Row& row : rows) {
    auto ns = row.integer(0);
    auto s = row.integer(1);
    auto p = row.integer(2);
    // A row with an unusable term id, or below with an id that has no text, is left out of the
    // answer without an error.
    if (!ns || !s || !p) continue;
    KELNO_TRY(auto ns_text, text_of(*ns));
    KELNO_TRY(auto s_text, text_of(*s));
    KELNO_TRY(auto p_text, text_of(*p));
    if (!ns_text || !s_text || !p_text) continue;
    // Has to come before the three texts are moved into the group.
    KELNO_TRY(auto found, heads(store, *ns_text, *s_text, *p_text));
    ForkGroup group{std::move(*ns_text), std::move(*s_text), std::move(*p_text), {}};
    group.heads.reserve(found.size());
    for (auto& [hash, created_at] : found) group.heads.push_back(hash);
    groups.push_back(std::move(group));
  }
  if (egress_engaged(store)) {
    for (ForkGroup& group : groups) {
      // egress_strings_exit works on a list of texts, so the subject travels as a list of one and
      // is taken back from its front.
      std::vector<std::string> one{group.subject};
      KELNO_TRY_VOID(egress_strings_exit(store, group.ns, "person", one));
      group.subject = std::move(one.front());
    }
  }
  return groups;
}

}  // namespace kelno::store
