/*
 * Answers questions about runs from the run index, the triples and the grain store. Each query
 * first insists on an exact namespace, and names are turned into term ids before an index is read;
 * a name the dictionary lacks gives an empty answer, not an error. run_yield builds on run_trace,
 * and runs_touching finishes with runs_executing, so a change to an inner read also changes the
 * outer one.
 */
#include "store/edges/run_queries.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "core/authz/ns_scope.hpp"
#include "core/grain/grain_type.hpp"
#include "store/kelno.hpp"
#include "store/recall/term_names.hpp"
#include "store/recall/change_feed.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::store {
namespace {

constexpr std::string_view kRunTrace =
    "SELECT g.blob FROM run_idx r JOIN grains g ON g.seq = r.seq\n"
    "WHERE r.ns = ?1 AND r.run = ?2 ORDER BY r.seq DESC LIMIT ?3";
// In an execution record the workflow's hex address is the object and the grain that ran the step
// is the subject, so the lookup goes by object. cur=1 leaves out triples that are no longer
// current.
constexpr std::string_view kStepRows =
    "SELECT seq, s, p FROM osp WHERE ns=?1 AND o=?2 AND p=?3 AND cur=1\n"
    "ORDER BY seq DESC LIMIT ?4";
constexpr std::string_view kToolGrains =
    "SELECT blob FROM grains WHERE ns=?1 AND gtype=?2 ORDER BY seq DESC LIMIT ?3";
// How many of a namespace's tool grains are read for a definition's runs.
constexpr std::int64_t kExecutionScan = 200000;

std::optional<std::string> text_field(const core::DeserializedGrain& grain, std::string_view name) {
  auto value = grain.get_str(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace

core::Result<std::vector<core::DeserializedGrain>> run_trace(Kelno& store, std::string_view ns,
                                                             std::string_view run_id, std::uint64_t limit) {
  KELNO_TRY_VOID(core::require_exact_ns("run_trace", ns));
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  KELNO_TRY(auto run, store.term_lookup(run_id));
  // The limit is cut while still unsigned, so a huge value cannot turn negative in the cast. A
  // limit of 5000 becomes 1024.
  const auto bound = static_cast<std::int64_t>(std::min(limit, kMaxRunTrace));
  if (!ns_id || !run || bound == 0) return std::vector<core::DeserializedGrain>{};
  KELNO_TRY(auto rows, store.db().query(kRunTrace, {*ns_id, *run, bound}));
  KELNO_TRY(auto grains, decode_blob_rows(rows));
  KELNO_TRY_VOID(egress_exit(store, ns, grains));
  return grains;
}

core::Result<std::vector<core::DeserializedGrain>> run_yield(Kelno& store, std::string_view ns,
                                                             std::string_view run_id, std::uint64_t limit) {
  KELNO_TRY_VOID(core::require_exact_ns("run_yield", ns));
  KELNO_TRY(auto trace, run_trace(store, ns, run_id, limit));
  std::set<core::Hash> seen;
  // Seeding the set with the trace keeps the run's own grains out of the answer, and the same set
  // later drops repeats. If B derives from A, C derives from both, and A and B are the trace, only
  // C is returned, once.
  for (const auto& grain : trace) seen.insert(grain.hash);
  std::vector<core::DeserializedGrain> out;
  for (const auto& grain : trace) {
    KELNO_TRY(auto derived, grains_derived_from(store, grain.hash));
    for (auto& d : derived) {
      if (!seen.insert(d.hash).second) continue;
      out.push_back(std::move(d));
      // The test comes after the push, which is sound for a limit of 0 because the trace is then
      // empty and the loop never starts.
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

core::Result<std::vector<std::pair<std::string, core::Hash>>> step_actions(Kelno& store, std::string_view ns,
                                                                           const core::Hash& workflow,
                                                                           const std::optional<std::string>& node,
                                                                           std::uint64_t limit) {
  KELNO_TRY_VOID(core::require_exact_ns("step_actions", ns));
  std::vector<std::pair<std::string, core::Hash>> out;
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  if (!ns_id) return out;
  KELNO_TRY(auto workflow_id, store.term_lookup(workflow.to_hex()));
  if (!workflow_id) return out;
  std::vector<std::int64_t> relations;
  if (node) {
    KELNO_TRY(auto id, store.term_lookup(std::string(kStepActionPrefix) + *node));
    if (!id) return out;
    relations.push_back(*id);
  } else {
    KELNO_TRY(auto terms, store.terms_with_prefix(kStepActionPrefix));
    for (const auto& [id, term] : terms) relations.push_back(id);
  }
  // The bound applies to each relation's query and again to the merged result, since the newest
  // rows may all belong to one node.
  const auto bound = static_cast<std::int64_t>(std::min(limit, kMaxStepActions));
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> rows;
  for (std::int64_t relation : relations) {
    KELNO_TRY(auto found, store.db().query(kStepRows, {*ns_id, *workflow_id, relation, bound}));
    for (const Row& row : found) {
      auto seq = row.integer(0);
      auto s = row.integer(1);
      auto p = row.integer(2);
      if (seq && s && p) rows.emplace_back(*seq, *s, *p);
    }
  }
  // The tuples begin with the sequence number, so descending order puts the newest record first
  // across all nodes.
  std::ranges::sort(rows, std::greater<>{});
  TermNames text_of(store);
  for (const auto& [seq, s, p] : rows) {
    if (out.size() >= static_cast<std::size_t>(bound)) break;
    KELNO_TRY(auto subject, text_of(s));
    KELNO_TRY(auto relation, text_of(p));
    if (!subject || !relation) continue;
    // A relation that is the bare prefix names no node and is passed over. For
    // "mg:step_action:fetch" the 15 prefix characters are cut and "fetch" is the node id.
    if (relation->size() <= kStepActionPrefix.size() || !relation->starts_with(kStepActionPrefix)) continue;
    auto runner = core::Hash::from_hex(*subject);
    // A subject can be other text than an address, so it must both parse as hex and be 64
    // characters long.
    if (!runner || subject->size() != 64) continue;
    out.emplace_back(relation->substr(kStepActionPrefix.size()), *runner);
  }
  return out;
}

core::Result<std::vector<std::string>> runs_executing(Kelno& store, std::string_view ns, const core::Hash& hash) {
  KELNO_TRY_VOID(core::require_exact_ns("runs_executing", ns));
  std::vector<std::string> runs;
  auto definition = get(store, hash);
  // A hash that cannot be read, is not a tool, or has no kind field gives an empty list, which
  // lets runs_touching call this for a grain of any type.
  if (!definition || definition->grain_type != core::GrainType::Tool ||
      definition->get_str("kind") != std::optional<std::string_view>("definition")) {
    return runs;
  }
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  if (!ns_id) return runs;
  const std::string hex = hash.to_hex();
  KELNO_TRY(auto rows, store.db().query(kToolGrains, {*ns_id, static_cast<std::int64_t>(core::GrainType::Tool),
                                                      kExecutionScan}));
  KELNO_TRY(auto tools, decode_blob_rows(rows));
  for (const auto& tool : tools) {
    if (tool.get_str("spec_hash") != std::optional<std::string_view>(hex)) continue;
    auto run = text_field(tool, "run_id");
    // Rows arrive newest first and the first sighting is kept, so a run that used the tool at
    // sequence 9 and 7 takes its place from 9.
    if (run && std::ranges::find(runs, *run) == runs.end()) runs.push_back(std::move(*run));
  }
  return runs;
}

core::Result<std::vector<std::string>> runs_touching(Kelno& store, std::string_view ns, const core::Hash& hash,
                                                     std::uint64_t depth) {
  KELNO_TRY_VOID(core::require_exact_ns("runs_touching", ns));
  const std::uint64_t max_depth = std::min(depth, kMaxRunsTouchingDepth);
  std::vector<std::string> runs;
  std::set<std::string, std::less<>> seen_runs;
  std::set<core::Hash> visited{hash};
  std::vector<core::Hash> frontier{hash};
  auto in_ns = [&](const core::DeserializedGrain& g) { return g.get_str("namespace") == std::optional(ns); };
  // Level 0 is the grain itself, so a depth of 0 still reports its own run, and a depth of 1 adds
  // its parent and the grains derived from it.
  for (std::uint64_t level = 0; !frontier.empty(); ++level) {
    std::vector<core::Hash> next;
    for (const core::Hash& h : frontier) {
      // A grain that cannot be read is skipped, not an error.
      auto grain = get(store, h);
      if (!grain) continue;
      if (auto run = text_field(*grain, "run_id"); run && seen_runs.insert(*run).second) runs.push_back(*run);
      if (auto parent_text = grain->get_str("derived_from")) {
        if (auto parent = core::Hash::from_hex(*parent_text); parent && !visited.contains(*parent)) {
          auto parent_grain = get(store, *parent);
          if (parent_grain && in_ns(*parent_grain)) {
            visited.insert(*parent);
            next.push_back(*parent);
          }
        }
      }
      KELNO_TRY(auto derived, grains_derived_from(store, h));
      for (const auto& d : derived) {
        // The namespace is tested before the hash is marked, so a grain of another namespace adds
        // neither its run nor its neighbours to the walk.
        if (in_ns(d) && visited.insert(d.hash).second) next.push_back(d.hash);
      }
    }
    if (next.empty() || level >= max_depth) break;
    frontier = std::move(next);
  }
  KELNO_TRY(auto executing, runs_executing(store, ns, hash));
  for (auto& run : executing) {
    if (seen_runs.insert(run).second) runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace kelno::store
