// The facade's graph, as-of, novelty, lineage, run and fork reads. Each
// picks its namespace, checks read there before the store mutex is taken,
// clamps its bounds, runs the store read under the mutex and converts the
// result (after the mutex is released, except for the run trace, whose two
// lists are converted under the one hold that reads them).
#include <algorithm>

#include "cal/facade/grain_json.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "store/edges/run_reads.hpp"
#include "store/recall/change_feed.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/graph_walk.hpp"
#include "store/recall/history.hpp"
#include "store/recall/structural.hpp"
#include "store/vector/nearest.hpp"

namespace kelno::cal {
namespace {

using core::Result;
using core::Verb;

// walk_request is the one place that applies this ceiling, so the session-wide and the scoped
// related walks share it.
constexpr std::uint32_t kMaxFacadeDepth = 4;
// Only an upper bound: a limit of 1000 becomes 256, while 0 stays 0 and reaches the store as
// given.
constexpr std::uint64_t kMaxFacadeWalk = 256;
// Upper end of the clamp in cal_novelty, whose lower end is 1.
constexpr std::uint64_t kMaxNovelty = 64;

// Exact comparison: only "in" and "both" turn the walk; anything else is out.
store::Direction direction_of(std::string_view text) {
  if (text == "in") return store::Direction::In;
  if (text == "both") return store::Direction::Both;
  return store::Direction::Out;
}

// Any text other than exactly "knowledge", the empty string and "Knowledge" included, selects the
// World axis; an unknown name is not reported as an error.
store::Axis axis_of(std::string_view text) { return text == "knowledge" ? store::Axis::Knowledge : store::Axis::World; }

// Depth and limit are bounded differently: depth is forced into 1..4, limit is only cut from
// above. A call with depth 0 and limit 300 walks with depth 1 and limit 256; depth 9 becomes 4.
// Neither case is an error, so a caller is not told that its bounds were changed.
store::WalkRequest walk_request(std::string_view start, const std::vector<std::string>& relations,
                                std::string_view direction, std::uint32_t depth, std::uint64_t limit) {
  return store::WalkRequest{start, relations, direction_of(direction), std::clamp<std::uint32_t>(depth, 1, kMaxFacadeDepth),
                            std::min(limit, kMaxFacadeWalk)};
}

// The list is taken by value so that each string can be moved into its Json value; order and
// duplicates are kept.
std::vector<core::Json> names_json(std::vector<std::string> names) {
  std::vector<core::Json> out;
  out.reserve(names.size());
  for (auto& name : names) out.emplace_back(std::move(name));
  return out;
}

}  // namespace

// A session without a default namespace reads "shared". Callers keep the result in one local, so
// the namespace they check is the one they read.
std::string KelnoFacade::session_ns() const { return default_ns().value_or("shared"); }

store::ReadableNs KelnoFacade::readable_namespaces() const {
  // The predicate captures its own rights value at this point, so it can be used after this method
  // returns and needs no call back into the facade while the store mutex is held.
  return [set = rights()](std::string_view ns) { return set.allows(Verb::Read, ns); };
}

Result<std::vector<VersionEntry>> KelnoFacade::get_history(std::string_view namespace_name, std::string_view subject,
                                                           std::string_view relation) const {
  // The check is on the namespace the caller named, not on the session's own.
  KELNO_TRY_VOID(rights().check(Verb::Read, namespace_name));
  // The check above covers a single namespace; the predicate lets the store read ask about any
  // other.
  const store::ReadableNs readable = readable_namespaces();
  KELNO_TRY(auto entries, with_store([&](store::Kelno& s) {
              return store::history(s, namespace_name, subject, relation, readable);
            }));
  std::vector<VersionEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    // Only the object text is moved out of the entry. The order stays the one the store returned.
    out.push_back(VersionEntry{e.hash, std::move(e.object), e.created_at, e.confidence, e.superseded_by});
  }
  return out;
}

Result<std::vector<ForkGroupInfo>> KelnoFacade::open_forks() const {
  // The store read below takes no namespace to narrow it, so read is required on "*" and not
  // merely on the session's namespace.
  KELNO_TRY_VOID(rights().check(Verb::Read, "*"));
  KELNO_TRY(auto groups, with_store([](store::Kelno& s) { return store::open_forks(s); }));
  std::vector<ForkGroupInfo> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    // Only the three names are moved out of the group; its heads stay intact for the loop below,
    // which fills the empty list with their hex forms.
    ForkGroupInfo info{std::move(g.ns), std::move(g.subject), std::move(g.relation), {}};
    for (const core::Hash& head : g.heads) info.heads.push_back(head.to_hex());
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<core::Json>> KelnoFacade::cal_related(std::string_view start,
                                                         const std::vector<std::string>& relations,
                                                         std::string_view direction, std::uint32_t depth,
                                                         std::uint64_t limit) const {
  const std::string ns = session_ns();
  KELNO_TRY_VOID(rights().check(Verb::Read, ns));
  const auto request = walk_request(start, relations, direction, depth, limit);
  KELNO_TRY(auto names, with_store([&](store::Kelno& s) { return store::related(s, ns, request); }));
  return names_json(std::move(names));
}

Result<std::vector<core::Json>> KelnoFacade::cal_related_scoped(std::string_view start,
                                                                const std::vector<std::string>& namespaces,
                                                                const std::vector<std::string>& relations,
                                                                std::string_view direction, std::uint32_t depth,
                                                                std::uint64_t limit) const {
  // An empty list means the session's namespace, not "nowhere". The delegated call makes its own
  // read check, so none is skipped by returning here.
  if (namespaces.empty()) return cal_related(start, relations, direction, depth, limit);
  const core::AuthzSet set = rights();
  // All or nothing: one namespace without read fails the whole call before the store is touched.
  // With read on "a" but not on "b", a request for both returns the error, not the part from "a".
  // One rights value is used for all the checks.
  for (const std::string& ns : namespaces) KELNO_TRY_VOID(set.check(Verb::Read, ns));
  const auto request = walk_request(start, relations, direction, depth, limit);
  KELNO_TRY(auto names, with_store([&](store::Kelno& s) { return store::related_scoped(s, namespaces, request); }));
  return names_json(std::move(names));
}

Result<std::optional<core::Json>> KelnoFacade::cal_entity_at(std::string_view subject, std::string_view relation,
                                                             std::int64_t at_ms, std::string_view axis) const {
  const std::string ns = session_ns();
  KELNO_TRY_VOID(rights().check(Verb::Read, ns));
  const store::ReadableNs readable = readable_namespaces();
  KELNO_TRY(auto grain, with_store([&](store::Kelno& s) {
              return store::entity_at(s, ns, subject, relation, at_ms, axis_of(axis), readable);
            }));
  // Finding nothing is a success with an empty optional, which callers can tell apart from a
  // failed read.
  if (!grain) return std::optional<core::Json>{};
  return std::optional<core::Json>{grain_json(*grain)};
}

Result<std::vector<std::pair<std::string, core::Json>>> KelnoFacade::cal_entity_at_scoped(
    const std::vector<std::string>& namespaces, std::string_view subject, std::string_view relation,
    std::int64_t at_ms, std::string_view axis) const {
  std::vector<std::pair<std::string, core::Json>> out;
  if (namespaces.empty()) {
    KELNO_TRY(auto one, cal_entity_at(subject, relation, at_ms, axis));
    // The caller named no namespace, so the pair carries an empty string in its place. When
    // nothing is found the list stays empty; no pair with a null value is added.
    if (one) out.emplace_back(std::string(), std::move(*one));
    return out;
  }
  const core::AuthzSet set = rights();
  // Every named namespace must pass before the read starts; the first refusal ends the call
  // without partial results.
  for (const std::string& ns : namespaces) KELNO_TRY_VOID(set.check(Verb::Read, ns));
  const store::ReadableNs readable = readable_namespaces();
  KELNO_TRY(auto pairs, with_store([&](store::Kelno& s) {
              return store::entity_at_scoped(s, namespaces, subject, relation, at_ms, axis_of(axis), readable);
            }));
  for (auto& [ns, grain] : pairs) out.emplace_back(std::move(ns), grain_json(grain));
  return out;
}

Result<std::vector<std::pair<std::string, double>>> KelnoFacade::cal_novelty(std::string_view text,
                                                                             std::optional<std::string_view> subject,
                                                                             std::optional<std::string_view> relation,
                                                                             std::uint64_t limit) const {
  const std::string ns = session_ns();
  KELNO_TRY_VOID(rights().check(Verb::Read, ns));
  // A limit of 0 asks for one hit and 500 for 64, so the store read is never given a zero count.
  const std::uint64_t k = std::clamp<std::uint64_t>(limit, 1, kMaxNovelty);
  // Turns a view into an owned string and keeps "not given" distinct from an empty string.
  auto opt = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  KELNO_TRY(auto hits, with_store([&](store::Kelno& s) {
              return store::nearest_semantic(s, ns, opt(subject), opt(relation), text, k);
            }));
  std::vector<std::pair<std::string, double>> out;
  out.reserve(hits.size());
  // Hits keep the store's order; the similarity is only widened to double, not rescaled or
  // filtered by a threshold.
  for (const auto& hit : hits) out.emplace_back(hit.hash.to_hex(), static_cast<double>(hit.similarity));
  return out;
}

Result<std::vector<core::Json>> KelnoFacade::cal_derived_from(const core::Hash& hash) const {
  const core::AuthzSet set = rights();
  // Read on everything makes both the source's namespace and the filter irrelevant, so this path
  // skips the source lookup and lists every derived grain.
  if (set.unrestricted || set.allows(Verb::Read, "*")) {
    KELNO_TRY(auto grains, with_store([&](store::Kelno& s) { return store::grains_derived_from(s, hash); }));
    return all_grains_json(grains);
  }
  // A hash does not tell its namespace, so the source grain has to be fetched before read can be
  // checked. If the fetch fails, its error is returned and no derived grain is read.
  KELNO_TRY(auto source, with_store([&](store::Kelno& s) { return store::get(s, hash); }));
  KELNO_TRY_VOID(set.check(Verb::Read, grain_namespace(source)));
  KELNO_TRY(auto grains, with_store([&](store::Kelno& s) { return store::grains_derived_from(s, hash); }));
  // Read on the source does not imply read on what was derived from it, so the result is filtered
  // grain by grain.
  return readable_grains_json(grains, rights());
}

Result<core::Json> KelnoFacade::cal_run_trace(std::string_view run_id, std::uint64_t limit) const {
  const std::string ns = session_ns();
  KELNO_TRY_VOID(rights().check(Verb::Read, ns));
  // Taken before the hold, so the filter inside the lambda works from this value and does not ask
  // the facade for rights under the store mutex.
  const core::AuthzSet set = rights();
  return with_store([&](store::Kelno& s) -> Result<core::Json> {
    // The limit goes unchanged to both reads, so it applies to each list and is not a total shared
    // between them.
    KELNO_TRY(auto recorded, store::run_trace(s, ns, run_id, limit));
    KELNO_TRY(auto produced, store::run_yield(s, ns, run_id, limit));
    core::Json out = core::Json::object();
    // What was derived downstream may live in other namespaces: only the
    // grains the caller may read are listed.
    out["produced"] = readable_grains_json(produced, set);
    // This list is read with ns, which the check above covered, so it does not pass through the
    // rights filter.
    out["recorded"] = all_grains_json(recorded);
    return out;
  });
}

Result<std::vector<core::Json>> KelnoFacade::cal_runs_touching(const core::Hash& hash, std::uint64_t depth) const {
  const std::string ns = session_ns();
  KELNO_TRY_VOID(rights().check(Verb::Read, ns));
  // Depth is handed over as given; the ceiling used for the related walks is not applied here.
  KELNO_TRY(auto runs, with_store([&](store::Kelno& s) { return store::runs_touching(s, ns, hash, depth); }));
  return names_json(std::move(runs));
}

}  // namespace kelno::cal
