#include "store/governance/verify_columns.hpp"

#include <algorithm>

#include "store/edges/superseded_parents.hpp"
#include "store/recall/version_links.hpp"
#include "store/write/index_view.hpp"

namespace kelno::store {
namespace {

bool holds(const std::vector<core::Hash>& list, const core::Hash& h) {
  return std::ranges::find(list, h) != list.end();
}

// Enough rows named for a host to find the damage; the count says the rest.
constexpr std::size_t kProblemsShown = 5;

enum Column : std::size_t { kNs = 2, kType, kCreated, kSubject, kRelation, kObject, kValidFrom, kValidTo, kSupersedes, kSupersededBy };

std::optional<std::string> text_column(const Row& row, std::size_t i) {
  if (auto t = row.text(i)) return std::string(*t);
  return std::nullopt;
}

// A link column: none for NULL, and for anything but an address, which
// sets `malformed` (the check counts the row rather than stop at it).
std::optional<core::Hash> link(const Row& row, std::size_t i, const core::Hash& grain, LinkColumn column,
                               bool& malformed) {
  auto address = link_address(row, i, grain, column);
  if (address) return *address;
  malformed = true;
  return std::nullopt;
}

// The first of the row's own columns that disagrees with the record.
std::optional<std::string> own_columns(const Row& row, const core::DeserializedGrain& record) {
  const GrainView view = extract_view(record);
  if (text_column(row, kNs) != view.namespace_) return "ns";
  if (row.integer(kType) != static_cast<std::int64_t>(view.gtype)) return "gtype";
  // A record without a creation time was stamped when it was written.
  if (auto at = record.get_i64("created_at"); at && row.integer(kCreated) != at) return "created_at";
  const bool triple = view.subject && view.relation && view.object;
  const std::optional<std::string> none;
  if (text_column(row, kSubject) != (triple ? view.subject : none)) return "s";
  if (text_column(row, kRelation) != (triple ? view.relation : none)) return "p";
  if (text_column(row, kObject) != (triple ? view.object : none)) return "o";
  if (row.integer(kValidFrom) != view.valid_from) return "vf";
  if (row.integer(kValidTo) != view.valid_to) return "vt";
  return std::nullopt;
}

}  // namespace

void ColumnCheck::refuse(const core::Hash& grain, std::string why) {
  if (!mismatched_.insert(grain).second) return;
  if (problems_.size() < kProblemsShown) problems_.push_back("grain " + grain.to_hex() + ": " + std::move(why));
}

void ColumnCheck::stored(const core::Hash& address) { stored_.insert(address); }

void ColumnCheck::note(const Row& row, const core::DeserializedGrain& record) {
  const core::Hash& grain = record.hash;
  if (auto column = own_columns(row, record)) refuse(grain, "its " + *column + " column disagrees with its record");
  bool malformed = false;
  Links links{link(row, kSupersedes, grain, LinkColumn::Supersedes, malformed),
              link(row, kSupersededBy, grain, LinkColumn::SupersededBy, malformed)};
  if (malformed) refuse(grain, "a version link column holds no address");
  std::vector<core::Hash> parents = superseded_parents(record);
  if (links.supersedes && !holds(parents, *links.supersedes)) {
    refuse(grain, "its supersedes column names " + links.supersedes->to_hex() + ", a version its record does not replace");
  }
  if (!parents.empty()) replaced_.emplace(grain, std::move(parents));
  if (links.supersedes || links.superseded_by) links_.emplace(grain, links);
}

void ColumnCheck::finish(const std::unordered_set<core::Hash>& deleted) {
  // A link names a stored row or a deleted grain; a superseded_by names a
  // successor whose record replaces this version.
  for (const auto& [grain, links] : links_) {
    if (const auto& to = links.supersedes; to && !deleted.contains(*to) && !stored_.contains(*to)) {
      refuse(grain, "its supersedes column names " + to->to_hex() + ", a grain that is not stored and was never deleted");
    }
    const auto& by = links.superseded_by;
    if (!by || deleted.contains(*by)) continue;
    auto successor = replaced_.find(*by);
    if (successor == replaced_.end() || !holds(successor->second, grain)) {
      refuse(grain, "its superseded_by column names " + by->to_hex() + ", which does not replace it");
    }
  }
}

}  // namespace kelno::store
