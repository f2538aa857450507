/*
 * Reads a run's journal and follows it to the grains, steps and other runs connected with it.
 * journal_page pages forward for run_grains and run_fact_grains, while run_grains_of_kind_newest
 * pages backward; these hand out records as stored, and run_grains_for_reader and run_trace add
 * the egress step. Rows these queries fetch go through decode, and a record it refuses ends the
 * whole read with an error instead of being skipped. Missing names, by contrast, simply give an
 * empty result.
 */
#include "store/edges/run_reads.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/authz/engine_namespaces.hpp"
#include "core/authz/ns_scope.hpp"
#include "core/grain/workflow.hpp"
#include "core/record/grain_reader.hpp"
#include "store/kelno.hpp"
#include "store/recall/change_feed.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::store {
namespace {

using core::DeserializedGrain;
using core::Result;

constexpr std::int64_t kFactType = 0;  // registry position of the fact kind
constexpr std::int64_t kToolType = 4;  // registry position of the tool kind
// Bounds the scan in runs_executing: only the newest 200,000 tool grains of the namespace are
// looked at.
constexpr std::int64_t kToolScanCap = 200'000;

// The smaller value is chosen before the cast, so a limit too large for a signed integer is
// replaced by the cap and never reaches SQL as a negative number.
std::int64_t capped(std::uint64_t limit, std::uint64_t cap) {
  return static_cast<std::int64_t>(std::min(limit, cap));
}

// The journal is read only as stored: a record that does not hash to its
// row's address was altered after it was written and is refused.
Result<DeserializedGrain> decode(const Bytes& blob, const std::optional<Bytes>& address) {
  // A named empty value lets both arms of the conditional refer to existing storage, so the span
  // never points into a temporary. A row without an address is passed on as an empty span.
  const Bytes none;
  return decode_row(std::span<const std::uint8_t>(blob), std::span<const std::uint8_t>(address ? *address : none));
}

// One page of the run's journal after the cursor, oldest first. A row's
// record is decoded only when `only` is none or the row is of that kind;
// a row without its record keeps its place by its sequence number.
Result<std::vector<RunFactRow>> journal_page(Kelno& store, std::string_view operation, std::string_view ns,
                                             std::string_view run_id, std::int64_t after_seq, std::uint64_t limit,
                                             std::optional<std::int64_t> only) {
  KELNO_TRY_VOID(core::require_exact_ns(operation, ns));
  std::vector<RunFactRow> out;
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  KELNO_TRY(auto run, store.term_lookup(run_id));
  if (!ns_id || !run) return out;
  // A limit of 0 is raised to 1, so a page always asks for at least one row. run_trace and
  // step_actions differ: there 0 means nothing.
  const std::int64_t n = limit == 0 ? 1 : capped(limit, kRunPageCap);
  constexpr std::string_view kFrom = "FROM run_idx r JOIN grains g ON g.seq = r.seq\n"
                                     "WHERE r.ns = ?1 AND r.run = ?2 AND r.seq > ?3\n"
                                     "ORDER BY r.seq ASC LIMIT ?4";
  static const std::string kAll = "SELECT r.seq, g.blob, g.hash " + std::string(kFrom);
  // The kind is tested in the selected column and not in the WHERE clause, so rows of other kinds
  // still come back, with a null blob. For rows 5 (fact), 6 (tool) and 7 (fact), asking for facts
  // returns all three, with 6 empty, and the caller's cursor can move past 6. Filtering in WHERE
  // would hide that row.
  static const std::string kOnly = "SELECT r.seq, CASE WHEN g.gtype = ?5 THEN g.blob END, g.hash " + std::string(kFrom);
  // Only kOnly has a fifth parameter, so the kind is bound in that branch alone.
  KELNO_TRY(auto rows, only ? store.db().query_hot(kOnly, {*ns_id, *run, after_seq, n, *only})
                            : store.db().query_hot(kAll, {*ns_id, *run, after_seq, n}));
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto seq = row.integer(0);
    if (!seq) continue;
    RunFactRow out_row{*seq, std::nullopt};
    if (auto blob = row.blob(1)) {
      KELNO_TRY(out_row.fact, decode(*blob, row.blob(2)));
    }
    out.push_back(std::move(out_row));
  }
  return out;
}

std::optional<std::string> string_field(const DeserializedGrain& g, std::string_view name) {
  if (auto v = g.get_str(name)) return std::string(*v);
  return std::nullopt;
}

}  // namespace

Result<std::vector<RunGrain>> run_grains(Kelno& store, std::string_view ns, std::string_view run_id,
                                         std::int64_t after_seq, std::uint64_t limit) {
  KELNO_TRY(auto rows, journal_page(store, "run_grains", ns, run_id, after_seq, limit, std::nullopt));
  std::vector<RunGrain> out;
  out.reserve(rows.size());
  for (RunFactRow& row : rows) {
    // Rows that journal_page returned without a record are left out here; run_fact_grains passes
    // them on to its caller.
    if (row.fact) out.push_back({row.seq, std::move(*row.fact)});
  }
  return out;
}

Result<std::vector<RunGrain>> run_grains_for_reader(Kelno& store, std::string_view ns, std::string_view run_id,
                                                    std::int64_t after_seq, std::uint64_t limit) {
  KELNO_TRY(auto page, run_grains(store, ns, run_id, after_seq, limit));
  // With the gate not engaged the page is returned as read, without taking it apart.
  if (page.empty() || !egress_engaged(store)) return page;
  std::vector<DeserializedGrain> grains;
  grains.reserve(page.size());
  for (RunGrain& e : page) grains.push_back(std::move(e.grain));
  KELNO_TRY_VOID(egress_exit(store, ns, grains));
  // Grains are matched to their sequence numbers by position, so this relies on egress_exit
  // keeping both the number and the order of the grains it is given.
  for (std::size_t i = 0; i < page.size(); ++i) page[i].grain = std::move(grains[i]);
  return page;
}

Result<std::vector<RunFactRow>> run_fact_grains(Kelno& store, std::string_view ns, std::string_view run_id,
                                                std::int64_t after_seq, std::uint64_t limit) {
  return journal_page(store, "run_fact_grains", ns, run_id, after_seq, limit, kFactType);
}

// Reads from the newest row down. Without a cursor the bound is the largest 64-bit integer, so
// reading starts at the run's end; with a cursor of 40 it starts at 39 or the next older row. The
// kind is part of the WHERE clause, so the limit counts matching rows only.
Result<std::vector<RunGrain>> run_grains_of_kind_newest(Kelno& store, std::string_view ns, std::string_view run_id,
                                                        core::GrainType kind, std::optional<std::int64_t> before_seq,
                                                        std::uint64_t limit) {
  KELNO_TRY_VOID(core::require_exact_ns("run_grains_of_kind_newest", ns));
  std::vector<RunGrain> out;
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  KELNO_TRY(auto run, store.term_lookup(run_id));
  if (!ns_id || !run) return out;
  const std::int64_t n = limit == 0 ? 1 : capped(limit, kRunPageCap);
  // The run's index drives the read (CROSS JOIN keeps it the outer loop on
  // a memory file), so only the run's rows after the answer are passed over.
  KELNO_TRY(auto rows, store.db().query("SELECT r.seq, g.blob, g.hash FROM run_idx r CROSS JOIN grains g\n"
                                        "WHERE r.ns = ?1 AND r.run = ?2 AND r.seq < ?3 AND g.seq = r.seq AND g.gtype = ?4\n"
                                        "ORDER BY r.seq DESC LIMIT ?5",
                                        {*ns_id, *run, before_seq.value_or(std::numeric_limits<std::int64_t>::max()),
                                         static_cast<std::int64_t>(kind), n}));
  for (const Row& row : rows) {
    auto seq = row.integer(0);
    auto blob = row.blob(1);
    if (!seq || !blob) continue;
    KELNO_TRY(auto g, decode(*blob, row.blob(2)));
    out.push_back({*seq, std::move(g)});
  }
  return out;
}

Result<std::vector<DeserializedGrain>> run_trace(Kelno& store, std::string_view ns, std::string_view run_id,
                                                 std::uint64_t limit) {
  KELNO_TRY_VOID(core::require_exact_ns("run_trace", ns));
  std::vector<DeserializedGrain> out;
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  KELNO_TRY(auto run, store.term_lookup(run_id));
  const std::int64_t n = capped(limit, kRunPageCap);
  if (!ns_id || !run || n == 0) return out;
  // In the engine's namespaces a run's trace is its machinery's records:
  // a grain that only carries the run's id there is none of the run's.
  const bool machinery_only = core::is_engine_namespace(ns);
  KELNO_TRY(auto rows, store.db().query("SELECT g.blob, g.hash FROM run_idx r JOIN grains g ON g.seq = r.seq\n"
                                        "WHERE r.ns = ?1 AND r.run = ?2 ORDER BY r.seq DESC LIMIT ?3",
                                        {*ns_id, *run, n}));
  for (const Row& row : rows) {
    auto blob = row.blob(0);
    if (!blob) continue;
    KELNO_TRY(auto g, decode(*blob, row.blob(1)));
    // The limit bounds the rows read, and this check then thins them: of ten rows where four
    // merely carry the run's id, six are returned.
    if (machinery_only) {
      const auto record = machinery_record(g);
      if (!record || record->run_id != run_id) continue;
    }
    out.push_back(std::move(g));
  }
  // The rewrite comes last, so the machinery check above sees each record as it was stored.
  KELNO_TRY_VOID(egress_exit(store, ns, out));
  return out;
}

Result<std::vector<DeserializedGrain>> run_yield(Kelno& store, std::string_view ns, std::string_view run_id,
                                                 std::uint64_t limit) {
  KELNO_TRY_VOID(core::require_exact_ns("run_yield", ns));
  // The limit is used twice, for how much of the trace is searched and for how many derived grains
  // are returned. With a limit of 0 the trace is empty, and so is the answer.
  KELNO_TRY(auto trace, run_trace(store, ns, run_id, limit));
  std::unordered_set<core::Hash> seen;
  for (const DeserializedGrain& g : trace) seen.insert(g.hash);
  std::vector<DeserializedGrain> out;
  for (const DeserializedGrain& g : trace) {
    KELNO_TRY(auto derived, grains_derived_from(store, g.hash));
    for (DeserializedGrain& d : derived) {
      // One insert rejects both the run's own grains, put in the set above, and a grain already
      // reached through another parent.
      if (!seen.insert(d.hash).second) continue;
      out.push_back(std::move(d));
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

Result<std::vector<std::pair<std::string, core::Hash>>> step_actions(Kelno& store, std::string_view ns,
                                                                     const core::Hash& workflow,
                                                                     const std::optional<std::string>& node,
                                                                     std::uint64_t limit) {
  KELNO_TRY_VOID(core::require_exact_ns("step_actions", ns));
  constexpr std::string_view kPrefix = "mg:step_action:";
  std::vector<std::pair<std::string, core::Hash>> out;
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  if (!ns_id) return out;
  // Execution records point at the workflow by its hex address, so a workflow whose address is not
  // in the dictionary has no steps to report.
  KELNO_TRY(auto wf_id, store.term_lookup(workflow.to_hex()));
  if (!wf_id) return out;
  std::vector<std::int64_t> relations;
  if (node) {
    KELNO_TRY(auto rel, store.term_lookup(std::string(kPrefix) + *node));
    if (!rel) return out;
    relations.push_back(*rel);
  } else {
    KELNO_TRY(auto terms, store.terms_with_prefix(kPrefix));
    for (const auto& [id, text] : terms) relations.push_back(id);
    if (relations.empty()) return out;
  }
  const std::int64_t n = capped(limit, kRunPageCap);
  struct Hit {
    std::int64_t seq, s, p;
  };
  std::vector<Hit> hits;
  // Each relation is read up to the full limit, because it is not known beforehand which node
  // holds the newest records. With a limit of 2, sequences 9 and 4 for one node and 7 and 6 for
  // another merge to 9, 7, 6, 4, and 9 and 7 are kept.
  for (std::int64_t rel : relations) {
    KELNO_TRY(auto rows, store.db().query("SELECT seq, s, p FROM osp WHERE ns=?1 AND o=?2 AND p=?3 AND cur=1\n"
                                          "ORDER BY seq DESC LIMIT ?4",
                                          {*ns_id, *wf_id, rel, n}));
    for (const Row& row : rows) {
      auto seq = row.integer(0), s = row.integer(1), p = row.integer(2);
      if (seq && s && p) hits.push_back({*seq, *s, *p});
    }
  }
  std::ranges::sort(hits, [](const Hit& a, const Hit& b) { return a.seq > b.seq; });
  for (const Hit& h : hits) {
    // The count is of accepted records, so a hit skipped below for an unreadable name or address
    // does not use up a place.
    if (out.size() >= static_cast<std::size_t>(n)) break;
    KELNO_TRY(auto subject, store.term_str(h.s));
    KELNO_TRY(auto relation, store.term_str(h.p));
    if (!subject || !relation) continue;
    auto node_id = core::step_action_node(*relation);
    auto grain = core::Hash::from_hex(*subject);
    if (!node_id || !grain) continue;
    out.emplace_back(std::string(*node_id), *grain);
  }
  return out;
}

Result<std::vector<std::string>> runs_executing(Kelno& store, std::string_view ns, const core::Hash& hash) {
  KELNO_TRY_VOID(core::require_exact_ns("runs_executing", ns));
  std::vector<std::string> out;
  auto definition = get(store, hash);
  // A missing kind compares unequal to the text, so a tool grain without one is treated as no
  // definition.
  if (!definition || definition->grain_type != core::GrainType::Tool || definition->get_str("kind") != "definition")
    return out;
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  if (!ns_id) return out;
  const std::string hex = hash.to_hex();
  KELNO_TRY(auto rows, store.db().query("SELECT blob, hash FROM grains WHERE ns = ?1 AND gtype = ?2 ORDER BY seq DESC LIMIT ?3",
                                        {*ns_id, kToolType, kToolScanCap}));
  std::unordered_set<std::string> seen;
  for (const Row& row : rows) {
    auto blob = row.blob(0);
    if (!blob) continue;
    // Each record is decoded before its spec_hash is compared, so one that fails to decode ends
    // the read even when it belongs to another tool.
    KELNO_TRY(auto g, decode(*blob, row.blob(1)));
    if (g.get_str("spec_hash") != hex) continue;
    auto run = string_field(g, "run_id");
    // The set takes a copy of the id and the move follows, so the order of the two matters. Rows
    // come newest first, which makes the answer follow each run's latest use.
    if (run && seen.insert(*run).second) out.push_back(std::move(*run));
  }
  return out;
}

Result<std::vector<std::string>> runs_touching(Kelno& store, std::string_view ns, const core::Hash& hash,
                                               std::uint64_t depth) {
  KELNO_TRY_VOID(core::require_exact_ns("runs_touching", ns));
  const std::uint64_t max_depth = std::min(depth, kProvenanceDepthCap);
  std::vector<std::string> runs;
  std::unordered_set<std::string> seen_runs;
  // The start counts as visited, so a child's link back to it does not queue it again, and links
  // that form a loop cannot keep the walk going.
  std::unordered_set<core::Hash> visited{hash};
  std::vector<core::Hash> frontier{hash};
  auto in_ns = [&](const DeserializedGrain& g) { return g.get_str("namespace") == ns; };
  for (std::uint64_t level = 0; !frontier.empty(); ++level) {
    std::vector<core::Hash> next;
    for (const core::Hash& h : frontier) {
      auto grain = get(store, h);
      if (!grain) continue;
      if (auto run = string_field(*grain, "run_id"); run && seen_runs.insert(*run).second) runs.push_back(*run);
      if (auto parent_text = grain->get_str("derived_from")) {
        // The visited test comes first to spare reading a parent already walked. The parent is
        // marked only once it has been read and found in this namespace.
        if (auto parent = core::Hash::from_hex(*parent_text); parent && !visited.contains(*parent)) {
          auto p = get(store, *parent);
          if (p && in_ns(*p)) {
            visited.insert(*parent);
            next.push_back(*parent);
          }
        }
      }
      KELNO_TRY(auto children, grains_derived_from(store, h));
      for (const DeserializedGrain& child : children)
        if (in_ns(child) && visited.insert(child.hash).second) next.push_back(child.hash);
    }
    // Grains queued at the last level are dropped unread. If B derives from A and C from B,
    // starting at B with depth 0 reads B alone, and depth 1 reads A and C as well.
    if (next.empty() || level >= max_depth) break;
    frontier = std::move(next);
  }
  // Executions name the tool in spec_hash, a field the walk above does not follow, so they are
  // fetched separately. Their runs come after those found by provenance, and a run already listed
  // keeps its earlier place.
  KELNO_TRY(auto executing, runs_executing(store, ns, hash));
  for (std::string& run : executing)
    if (seen_runs.insert(run).second) runs.push_back(std::move(run));
  return runs;
}

}  // namespace kelno::store
