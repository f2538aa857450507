/*
 * Checks the version links held in grain rows against the decoded records before handing them to a
 * caller. Every link column is parsed by link_address, which separates an absent link from a
 * malformed one. A backward step goes through read_version, which decodes the row's record first
 * because checked_predecessor needs it to judge the link; a forward step goes through
 * checked_successor, which may have to read the other row. When the linked row is absent, both
 * directions turn to check_vanished, so a tombstone decides between a deletion and damage.
 */
#include "store/recall/version_links.hpp"

#include <algorithm>

#include "store/edges/superseded_parents.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {
namespace {

constexpr std::string_view kTombstone = "SELECT 1 FROM oplog WHERE op = ?1 AND hash = ?2 LIMIT 1";
constexpr std::string_view kTombstones = "SELECT hash FROM oplog WHERE op = ?1";
constexpr std::string_view kRecordOf = "SELECT blob FROM grains WHERE hash = ?1";

// Starts the reason text given to damaged_link; callers append what is wrong with the named
// target.
std::string names(const core::Hash& target) { return "names " + target.to_hex(); }

}  // namespace

std::string_view link_column_name(LinkColumn column) {
  return column == LinkColumn::Supersedes ? "supersedes" : "superseded_by";
}

core::KelnoError damaged_link(const core::Hash& grain, LinkColumn column, std::string_view why) {
  return core::KelnoError::storage("damaged version link: the " + std::string(link_column_name(column)) +
                                   " column of grain " + grain.to_hex() + " " + std::string(why) +
                                   " \xE2\x80\x94 the row disagrees with the records, which are the truth "
                                   "(verify() reports every such row)");
}

core::Result<std::optional<core::Hash>> link_address(const Row& row, std::size_t i, const core::Hash& grain,
                                                     LinkColumn column) {
  // NULL is a valid end of the chain, so it must be told apart here from a value that is present
  // but malformed.
  if (row.is_null(i)) return std::optional<core::Hash>{};
  auto bytes = row.blob(i);
  if (!bytes || bytes->size() != 32) return std::unexpected(damaged_link(grain, column, "holds no address"));
  auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*bytes));
  if (!hash) return std::unexpected(damaged_link(grain, column, "holds no address"));
  return std::optional<core::Hash>{*hash};
}

// A record that replaces nothing yields an empty list, so the answer is false for any parent.
bool replaces(const core::DeserializedGrain& record, const core::Hash& parent) {
  const std::vector<core::Hash> parents = superseded_parents(record);
  return std::ranges::find(parents, parent) != parents.end();
}

core::Result<std::optional<core::Hash>> checked_predecessor(const Row& row, std::size_t i, const core::Hash& grain,
                                                            const core::DeserializedGrain& record) {
  KELNO_TRY(auto previous, link_address(row, i, grain, LinkColumn::Supersedes));
  if (previous && !replaces(record, *previous)) {
    return std::unexpected(
        damaged_link(grain, LinkColumn::Supersedes, names(*previous) + ", a version its record does not replace"));
  }
  return previous;
}

core::Result<void> check_vanished(Kelno& store, const core::Hash& grain, LinkColumn column,
                                  const core::Hash& target) {
  // One matching tombstone is enough; its content is not read, only whether a row came back.
  KELNO_TRY(auto rows, store.db().query(kTombstone, {kOpTombstone, hash_param(target)}));
  if (!rows.empty()) return {};
  return std::unexpected(damaged_link(grain, column, names(target) + ", a grain that is not stored and was never deleted"));
}

core::Result<void> check_successor_record(const core::Hash& grain, const core::Hash& successor,
                                          std::span<const std::uint8_t> successor_record) {
  KELNO_TRY(auto record, decode_stored(successor_record, successor));
  if (replaces(record, grain)) return {};
  return std::unexpected(
      damaged_link(grain, LinkColumn::SupersededBy, names(successor) + ", whose record does not replace it"));
}

core::Result<std::optional<core::Hash>> checked_successor(Kelno& store, const Row& row, std::size_t i,
                                                          const core::Hash& grain,
                                                          const std::optional<core::Hash>& confirmed) {
  KELNO_TRY(auto next, link_address(row, i, grain, LinkColumn::SupersededBy));
  // Walking back from B to A, with B as `confirmed`: if A's column names B, the link returns at
  // once; if it names C, C's record is read and must replace A. An empty `confirmed` never matches
  // here, since `next` is set by then.
  if (!next || next == confirmed) return next;
  KELNO_TRY(auto rows, store.db().query_hot(kRecordOf, {hash_param(*next)}));
  if (rows.empty()) {
    KELNO_TRY_VOID(check_vanished(store, grain, LinkColumn::SupersededBy, *next));
    // The address of a deleted successor is still returned, so a caller can receive a link that
    // has no row behind it.
    return next;
  }
  KELNO_TRY_VOID(check_successor_record(grain, *next, rows.front().blob(0).value_or(Bytes{})));
  return next;
}

core::Result<std::optional<CheckedVersion>> read_version(Kelno& store, std::string_view sql, const core::Hash& at,
                                                         const std::optional<core::Hash>& newer) {
  using Out = std::optional<CheckedVersion>;
  KELNO_TRY(auto rows, store.db().query_hot(sql, {hash_param(at)}));
  if (rows.empty()) {
    // The fault, if any, lies in the link that led here, so the error names `newer` and its
    // supersedes column, not `at`. Without `newer`, a missing row is simply none.
    if (newer) KELNO_TRY_VOID(check_vanished(store, *newer, LinkColumn::Supersedes, at));
    return Out{};
  }
  Row row = std::move(rows.front());
  KELNO_TRY(auto record, decode_stored(std::span<const std::uint8_t>(row.blob(0).value_or(Bytes{})), at));
  // Must run before the row and record are moved into the result below, as it reads both.
  KELNO_TRY(auto previous, checked_predecessor(row, 1, at, record));
  return Out{CheckedVersion{std::move(row), std::move(record), previous}};
}

core::Result<std::unordered_set<core::Hash>> tombstoned_addresses(Db& db) {
  KELNO_TRY(auto rows, db.query(kTombstones, {kOpTombstone}));
  std::unordered_set<core::Hash> out;
  for (const Row& row : rows) {
    auto bytes = row.blob(0);
    // Unlike link_address, a hash that is NULL or not 32 bytes long is left out of the set without
    // an error.
    if (!bytes || bytes->size() != 32) continue;
    if (auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*bytes))) out.insert(*hash);
  }
  return out;
}

}  // namespace kelno::store
