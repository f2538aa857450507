/*
 * Answers which entities can be reached from a start entity, and which grains have a given entity
 * as object. Names are turned into term ids first, the search runs on ids alone, and the ids found
 * become names again at the end. A walk spreads hop by hop, with one visited set and one result
 * list shared by all its statements, so the limit holds for the whole walk rather than per hop.
 * Results go through egress last, under the namespaces that were asked for.
 */
#include "store/recall/graph_walk.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/authz/ns_scope.hpp"
#include "core/text/trim.hpp"
#include "store/kelno.hpp"
#include "store/recall/term_names.hpp"
#include "store/recall/change_feed.hpp"
#include "store/recall/egress.hpp"

namespace kelno::store {
namespace {

// The 64 in these texts and in the scoped ones below matches kWalkRowsPerStep but is written out,
// so changing the constant alone does not change the statements.
constexpr std::string_view kOutStep = "SELECT o FROM triples WHERE ns=?1 AND s=?2 AND p=?3 AND cur=1 LIMIT 64";
constexpr std::string_view kInStep = "SELECT s FROM osp WHERE ns=?1 AND o=?2 AND p=?3 AND cur=1 LIMIT 64";
constexpr std::string_view kObjectGrains =
    "SELECT g.blob, g.hash FROM osp o JOIN grains g ON g.seq = o.seq\n"
    "                 WHERE o.ns = ?1 AND o.o = ?2 AND o.cur = 1 ORDER BY o.seq DESC LIMIT ?3";

// The statements of one walk: over one namespace id (a bound parameter;
// the texts are program constants, so the backend may keep them prepared)
// or over a fixed id list written into the text. Not copyable: the views
// may point into the owned texts.
struct StepStatements {
  explicit StepStatements(std::int64_t ns_id) : out(kOutStep), in(kInStep), ns(ns_id) {}
  explicit StepStatements(const std::string& id_list)
      : out_text("SELECT o FROM triples WHERE ns IN (" + id_list + ") AND s=?1 AND p=?2 AND cur=1 LIMIT 64"),
        in_text("SELECT s FROM osp WHERE ns IN (" + id_list + ") AND o=?1 AND p=?2 AND cur=1 LIMIT 64"),
        out(out_text),
        in(in_text) {}
  StepStatements(const StepStatements&) = delete;
  StepStatements& operator=(const StepStatements&) = delete;

  // The order has to match the placeholders: with a bound namespace the entity is ?2 and the
  // relation ?3, with a written id list they are ?1 and ?2.
  Params params(std::int64_t entity, std::int64_t relation) const {
    if (ns) return {*ns, entity, relation};
    return {entity, relation};
  }

  // Declared before the views because members are initialised in declaration order; moved below
  // them, `out` and `in` would view strings that do not exist yet.
  std::string out_text;
  std::string in_text;
  std::string_view out;
  std::string_view in;
  std::optional<std::int64_t> ns;  // set: ?1 is the namespace
};

// Runs one statement and records the ids not met before, both in `found`, the result of the whole
// walk, and in `next`, the frontier of the coming hop. Returns true once `found` reaches `limit`;
// the remaining rows are then dropped.
core::Result<bool> take_rows(Kelno& store, std::string_view sql, bool hot, Params params,
                             std::unordered_set<std::int64_t>& visited, std::vector<std::int64_t>& found,
                             std::vector<std::int64_t>& next, std::uint64_t limit) {
  // The one-namespace statements are program constants, kept prepared; the
  // scoped ones carry their id list in the text.
  KELNO_TRY(auto rows, hot ? store.db().query_hot(sql, std::move(params)) : store.db().query(sql, std::move(params)));
  for (const Row& row : rows) {
    auto id = row.integer(0);
    // The start is in `visited` from the beginning, so a cycle back to it adds nothing, and an
    // entity reached by two paths is kept only at its first.
    if (!id || !visited.insert(*id).second) continue;
    found.push_back(*id);
    next.push_back(*id);
    if (found.size() >= limit) return true;
  }
  return false;
}

// Steps 2 onwards of a walk whose namespaces are resolved: the start and
// relations looked up, the hops, and the ids turned back into names.
core::Result<std::vector<std::string>> walk(Kelno& store, const StepStatements& sql, const WalkRequest& request) {
  std::vector<std::string> names;
  KELNO_TRY(auto start, store.term_lookup(request.start));
  if (!start) return names;
  std::vector<std::int64_t> relations;
  for (const std::string& relation : request.relations) {
    KELNO_TRY(auto id, store.term_lookup(relation));
    // An unknown relation is dropped and the walk goes on with the others; it gives up only when
    // none is known.
    if (id) relations.push_back(*id);
  }
  if (relations.empty()) return names;
  // A request for depth 10 and limit 1000 runs with 4 and 512.
  const std::uint32_t depth = std::min(request.depth, kMaxWalkDepth);
  const std::uint64_t limit = std::min(request.limit, kMaxWalkLimit);
  // A walk asked for no entity reads nothing.
  if (depth == 0 || limit == 0) return names;

  const bool out = request.direction != Direction::In;
  const bool in = request.direction != Direction::Out;
  std::unordered_set<std::int64_t> visited{*start};
  std::vector<std::int64_t> frontier{*start};
  std::vector<std::int64_t> found;
  bool full = false;
  // Breadth first. With S linked to A and B, and A linked to C and S, a depth of 2 finds A and B
  // from frontier {S}, then C from frontier {A, B}. The loop also ends when a hop finds nothing
  // new.
  for (std::uint32_t hop = 0; hop < depth && !full && !frontier.empty(); ++hop) {
    std::vector<std::int64_t> next;
    for (std::size_t i = 0; i < frontier.size() && !full; ++i) {
      for (std::size_t r = 0; r < relations.size() && !full; ++r) {
        if (out) {
          KELNO_TRY(full, take_rows(store, sql.out, sql.ns.has_value(), sql.params(frontier[i], relations[r]), visited, found, next, limit));
        }
        // `full` is tested again because the out step may just have set it; another call could add
        // an entity beyond the limit and overwrite the flag.
        if (in && !full) {
          KELNO_TRY(full, take_rows(store, sql.in, sql.ns.has_value(), sql.params(frontier[i], relations[r]), visited, found, next, limit));
        }
      }
    }
    // Only entities first found in this hop are expanded next, so no entity is queried twice.
    frontier = std::move(next);
  }
  names.reserve(found.size());
  TermNames text_of(store);
  for (std::int64_t id : found) {
    KELNO_TRY(auto name, text_of(id));
    // An id without a name is skipped, so the list can be shorter than `found`.
    if (name) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace

// Any other word gives nullopt, which leaves the caller to reject it; " IN " gives In.
std::optional<Direction> parse_direction(std::string_view text) {
  std::string word(core::trim_white_space(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word.empty() || word == "out") return Direction::Out;
  if (word == "in") return Direction::In;
  if (word == "both") return Direction::Both;
  return std::nullopt;
}

std::vector<std::string> parse_relations(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma the count is npos and substr takes the rest of the text. "likes, ,knows,"
    // gives likes and knows.
    const std::string_view piece = core::trim_white_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

core::Result<std::vector<std::string>> related(Kelno& store, std::string_view ns, const WalkRequest& request) {
  KELNO_TRY_VOID(core::require_exact_ns("related", ns));
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  if (!ns_id) return std::vector<std::string>{};
  const StepStatements sql(*ns_id);
  KELNO_TRY(auto names, walk(store, sql, request));
  KELNO_TRY_VOID(egress_strings_exit(store, ns, std::nullopt, names));
  return names;
}

core::Result<std::vector<std::string>> related_scoped(Kelno& store, std::span<const std::string> namespaces,
                                                      const WalkRequest& request) {
  if (namespaces.empty()) return std::vector<std::string>{};
  // A single namespace takes the bound-parameter statements, which the backend can keep prepared.
  if (namespaces.size() == 1) return related(store, namespaces.front(), request);
  std::vector<std::int64_t> ids;
  for (const std::string& ns : namespaces) {
    KELNO_TRY_VOID(core::require_exact_ns("related", ns));
    KELNO_TRY(auto id, store.term_lookup(ns));
    if (id) ids.push_back(*id);
  }
  // unique removes only neighbouring duplicates, so the ids must be sorted first. A namespace
  // given twice is then listed once.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return std::vector<std::string>{};
  // Only dictionary ids reach the statement text.
  const std::string list = seq_csv(ids);
  const StepStatements sql(list);
  KELNO_TRY(auto names, walk(store, sql, request));
  // The same names pass egress once per requested namespace, including those the dictionary does
  // not know, so each one's rules get applied to the joint result.
  for (const std::string& ns : namespaces) KELNO_TRY_VOID(egress_strings_exit(store, ns, std::nullopt, names));
  return names;
}

core::Result<std::vector<core::DeserializedGrain>> grains_by_object(Kelno& store, std::string_view ns,
                                                                    std::string_view object, std::size_t limit) {
  KELNO_TRY_VOID(core::require_exact_ns("grains_by_object", ns));
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  KELNO_TRY(auto object_id, store.term_lookup(object));
  std::vector<core::DeserializedGrain> grains;
  // Tested only after both lookups have run, so a backend failure in the second is reported even
  // when the namespace is unknown.
  if (!ns_id || !object_id) return grains;
  // Clamped before the cast, so a huge `limit` becomes 1024 rather than a negative bound.
  const auto bound = static_cast<std::int64_t>(std::min(limit, kMaxObjectGrains));
  KELNO_TRY(auto rows, store.db().query(kObjectGrains, {*ns_id, *object_id, bound}));
  KELNO_TRY(grains, decode_blob_rows(rows));
  KELNO_TRY_VOID(egress_exit(store, ns, grains));
  return grains;
}

}  // namespace kelno::store
