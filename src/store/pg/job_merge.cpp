/*
 * Decides which bulk statements may be regrouped by table, and regroups them. sole_table reads a
 * statement's text and gives a table name only for the forms it recognises; merge_jobs joins the
 * queued jobs into one list and treats a statement with an empty table name as a wall that the
 * others stay behind.
 */
#include "store/pg/job_merge.hpp"

#include <algorithm>
#include <iterator>

namespace kelno::store::pg {

namespace {

constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyz_";

bool names_only(std::string_view s) { return !s.empty() && s.find_first_not_of(kNameChars) == std::string_view::npos; }

// Looks for `upper`, which must be upper-case, anywhere in the text, so a name like selected
// counts as a match too. In sole_table that costs a merge but keeps the order.
bool contains_word(std::string_view s, std::string_view upper) {
  std::string folded(s);
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
  return folded.find(upper) != std::string::npos;
}

}  // namespace

std::string sole_table(std::string_view sql) {
  if (auto d = key_delete(sql)) return d->table;
  constexpr std::string_view kInsert = "INSERT ";
  if (!sql.starts_with(kInsert)) return {};
  std::string_view rest = sql.substr(kInsert.size());
  for (std::string_view conflict : {"OR ROLLBACK ", "OR REPLACE ", "OR IGNORE "}) {
    if (rest.starts_with(conflict)) rest.remove_prefix(conflict.size());
  }
  constexpr std::string_view kInto = "INTO ";
  if (!rest.starts_with(kInto)) return {};
  rest.remove_prefix(kInto.size());
  const std::size_t open = rest.find('(');
  if (open == std::string_view::npos) return {};
  const std::string_view table = rest.substr(0, open);
  const std::size_t close = rest.find(')', open);
  constexpr std::string_view kValues = ") VALUES ";
  // The first closing parenthesis must lead straight into VALUES, so INSERT INTO t(a,b) VALUES
  // (?1,?2) gives t, while INSERT INTO t(a,b) SELECT gives nothing.
  if (!names_only(table) || close == std::string_view::npos || rest.substr(close, kValues.size()) != kValues) return {};
  // A value row that selects would read a table.
  if (contains_word(rest.substr(close), "SELECT")) return {};
  return std::string(table);
}

std::vector<BulkStatement> merge_jobs(std::vector<std::vector<BulkStatement>> jobs) {
  std::vector<BulkStatement> all;
  for (auto& job : jobs) all.insert(all.end(), std::make_move_iterator(job.begin()), std::make_move_iterator(job.end()));
  jobs.clear();
  std::vector<BulkStatement> merged;
  merged.reserve(all.size());
  for (std::size_t at = 0; at < all.size();) {
    if (all[at].table.empty()) {
      merged.push_back(std::move(all[at++]));
      continue;
    }
    std::size_t end = at;
    while (end < all.size() && !all[end].table.empty()) ++end;
    // Tables in the order they first appear, each with its statements in
    // order.
    std::vector<std::string_view> tables;
    for (std::size_t i = at; i < end; ++i) {
      if (std::find(tables.begin(), tables.end(), all[i].table) == tables.end()) tables.push_back(all[i].table);
    }
    // The order is settled before any statement of the stretch moves, since `tables` holds views
    // into the strings of `all`. Statements for a, b, a, then one with no table, then b, a come
    // out as a, a, b, the one with no table, b, a.
    std::vector<std::size_t> order;
    order.reserve(end - at);
    for (std::string_view t : tables) {
      for (std::size_t i = at; i < end; ++i) {
        if (all[i].table == t) order.push_back(i);
      }
    }
    for (std::size_t i : order) merged.push_back(std::move(all[i]));
    at = end;
  }
  return merged;
}

}  // namespace kelno::store::pg
