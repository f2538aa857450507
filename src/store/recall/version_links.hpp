#pragma once
// The supersession columns of the grains table are derived from records: a
// row's `supersedes` names a version its own record replaces, and its
// `superseded_by` names a row whose record replaces it (superseded_parents
// says which versions a record replaces). A read that walks them believes a
// link only when the records agree, and a link to no row only when that
// version was deleted, which leaves its tombstone in the op log. Anything
// else is a damaged row, refused with STO-E001 naming the grain whose column
// is wrong: a link that merely ended the walk would cut a history short
// without a word.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/hash.hpp"
#include "core/kelno_error.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

enum class LinkColumn { Supersedes, SupersededBy };

std::string_view link_column_name(LinkColumn column);

// STO-E001 "damaged version link: the {column} column of grain {grain} {why}".
core::KelnoError damaged_link(const core::Hash& grain, LinkColumn column, std::string_view why);

// The address column `i` of a row holds: none for NULL, STO-E001 for
// anything but a 32-byte blob.
core::Result<std::optional<core::Hash>> link_address(const Row& row, std::size_t i, const core::Hash& grain,
                                                     LinkColumn column);

// True when `parent` is one of the versions `record` replaces.
bool replaces(const core::DeserializedGrain& record, const core::Hash& parent);

// The predecessor the row of `grain` names in column `i`, refused unless
// its own record replaces it.
core::Result<std::optional<core::Hash>> checked_predecessor(const Row& row, std::size_t i, const core::Hash& grain,
                                                            const core::DeserializedGrain& record);

// `target`, which a link of `grain` names, has no row: fine when it was
// deleted, STO-E001 otherwise.
core::Result<void> check_vanished(Kelno& store, const core::Hash& grain, LinkColumn column,
                                  const core::Hash& target);

// The successor the row of `grain` names in column `i`, refused unless that
// successor's record replaces `grain` (or it was deleted). `confirmed` is a
// successor the caller has already seen replace `grain` (the newer version
// a backward walk came from); naming it costs no read.
core::Result<std::optional<core::Hash>> checked_successor(Kelno& store, const Row& row, std::size_t i,
                                                          const core::Hash& grain,
                                                          const std::optional<core::Hash>& confirmed);

// The successor's record as its row stores it, already read: `successor`
// names `grain` among the versions it replaces.
core::Result<void> check_successor_record(const core::Hash& grain, const core::Hash& successor,
                                          std::span<const std::uint8_t> successor_record);

// One version read along a backward walk, by a statement whose first two
// columns are the row's blob and supersedes (further columns are the
// caller's): its record decoded against its address, its predecessor
// checked against the record. `sql` is a program constant, run hot: a walk
// runs it once per version.
struct CheckedVersion {
  Row row;
  core::DeserializedGrain record;
  std::optional<core::Hash> previous;
};
// None when `at` has no row; when `newer` (the version whose link named
// `at`) is given, that link is then checked as a deletion.
core::Result<std::optional<CheckedVersion>> read_version(Kelno& store, std::string_view sql, const core::Hash& at,
                                                         const std::optional<core::Hash>& newer);

// The addresses of every deleted grain (their tombstones).
core::Result<std::unordered_set<core::Hash>> tombstoned_addresses(Db& db);

}  // namespace kelno::store
