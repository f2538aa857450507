#pragma once
// The derived columns of a grains row checked against its record, which is
// the truth: the namespace, kind, creation time, triple and validity the
// record gives, and the supersession links (version_links.hpp). The checker
// sees every row before it judges the links, since a successor's record is
// what confirms a superseded_by.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/hash.hpp"
#include "core/record/deserialized_grain.hpp"
#include "store/db.hpp"

namespace kelno::store {

// Every grains row with the columns the check reads, term ids as their texts.
inline constexpr std::string_view kVerifiedRows =
    "SELECT g.hash, g.blob, n.term, g.gtype, g.created_at, s.term, p.term, o.term, g.vf, g.vt, g.supersedes, "
    "g.superseded_by FROM grains g LEFT JOIN terms n ON n.id = g.ns LEFT JOIN terms s ON s.id = g.s "
    "LEFT JOIN terms p ON p.id = g.p LEFT JOIN terms o ON o.id = g.o";

class ColumnCheck {
 public:
  // The address a row is stored at (its hash column), for every row,
  // whether or not its record is sound: links to it are judged as links to
  // a stored row (a damaged record is counted apart).
  void stored(const core::Hash& address);
  // A row of kVerifiedRows whose record decoded to `record` at the row's
  // own address (which `stored` was given). Its own columns are judged at
  // once; its links are kept for `finish`.
  void note(const Row& row, const core::DeserializedGrain& record);
  // Judges the links once every row is noted; `deleted` holds the
  // addresses of deleted grains.
  void finish(const std::unordered_set<core::Hash>& deleted);

  // Rows with at least one column that disagrees with the records.
  std::uint64_t mismatches() const { return mismatched_.size(); }
  // "grain {hex}: {column} …" of the first few such rows.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  struct Links {
    std::optional<core::Hash> supersedes;
    std::optional<core::Hash> superseded_by;
  };
  void refuse(const core::Hash& grain, std::string why);

  std::unordered_map<core::Hash, std::vector<core::Hash>> replaced_;  // address -> versions its record replaces
  std::unordered_map<core::Hash, Links> links_;
  std::unordered_set<core::Hash> stored_;
  std::unordered_set<core::Hash> mismatched_;
  std::vector<std::string> problems_;
};

}  // namespace kelno::store
