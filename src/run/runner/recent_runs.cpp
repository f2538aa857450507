// Listing the memory's recent runs, newest first, from the runs' manifest
// links (one per stored manifest, relation mg:harness, in the runs'
// namespace).
//
// Which runs a list names is the rule of the namespace's window: the newest
// grains of the namespace, eight per wanted run and at least 64, widened
// fourfold while too few runs are among them; the links in the window are
// ordered by time, newest first, equal times by id, each run once. Reading
// that window costs the namespace's size whenever the runs are fewer than
// asked for. The memory's index of the links (run_link_idx) gives the same list
// from the links alone: the window always holds the newest links up to the
// one that brings the list to its length, and an older link that it may
// also hold changes the list only when its time is not earlier than that of
// the last run listed. Where an older link is, or where a row is not borne
// out by the record it names, the window is read after all.
#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "run/err_run.hpp"
#include "run/manifest/persist.hpp"
#include "run/runner/runner.hpp"
#include "store/kelno.hpp"
#include "store/recall/recent.hpp"
#include "store/recall/run_link_index.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::runner {
namespace {

// A run link's time and run id.
using Candidate = std::pair<std::int64_t, std::string>;

constexpr std::uint64_t kWindowCeiling = 1'000'000;

std::uint64_t first_window(std::uint64_t limit) {
  return limit > std::numeric_limits<std::uint64_t>::max() / 8 ? std::numeric_limits<std::uint64_t>::max()
                                                              : std::max<std::uint64_t>(limit * 8, 64);
}

// The run a grain lists: only the machinery's links are runs; a host's fact
// under a run's subject lists nothing.
std::optional<std::string> listed_run(const core::DeserializedGrain& g) {
  if (g.get_str("relation") != manifest::kHarnessRelation) return std::nullopt;
  const auto record = store::machinery_record(g);
  if (!record || record->run_id.empty()) return std::nullopt;
  return record->run_id;
}

Candidate candidate_of(const core::DeserializedGrain& g, std::string run) {
  return {g.get_i64("created_at").value_or(0), std::move(run)};
}

// Newest first, equal times by id; each run once, at its newest link; the
// first `limit`.
std::vector<Candidate> ordered(std::vector<Candidate> candidates, std::uint64_t limit) {
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<Candidate> out;
  std::set<std::string> seen;
  for (Candidate& c : candidates) {
    if (out.size() >= limit) break;
    if (seen.insert(c.second).second) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> ids_of(std::vector<Candidate> listed) {
  std::vector<std::string> ids;
  ids.reserve(listed.size());
  for (Candidate& c : listed) ids.push_back(std::move(c.second));
  return ids;
}

// The run a row names, when its record bears the row out: a run link of
// the row's time.
std::optional<Candidate> believed(const store::RunLinkRow& row) {
  if (!row.grain) return std::nullopt;
  auto run = listed_run(*row.grain);
  if (!run) return std::nullopt;
  Candidate c = candidate_of(*row.grain, std::move(*run));
  if (c.first != row.created_at) return std::nullopt;
  return c;
}

// The list from the memory's run links; none when they cannot give it (the
// rows are not complete, one is not borne out, or an older link may change
// the list), and the window is read instead. Under the store lock.
core::Result<std::optional<std::vector<Candidate>>> listed_from_links(store::Kelno& s, std::uint64_t limit) {
  KELNO_TRY(const bool complete, store::run_links_complete(s));
  if (!complete) return std::nullopt;
  // The newest links until `limit` runs are among them: as many as runs
  // are asked for, and more only where a run's link is stored twice.
  std::vector<Candidate> newest;
  std::set<std::string> runs;
  std::optional<std::int64_t> below;
  for (std::uint64_t page = std::min(limit, kWindowCeiling);; page = std::min(page * 4, kWindowCeiling)) {
    KELNO_TRY(auto rows, store::run_links_before(s, below, page));
    for (const store::RunLinkRow& row : rows) {
      auto c = believed(row);
      if (!c) return std::nullopt;
      below = row.seq;
      runs.insert(c->second);
      newest.push_back(std::move(*c));
      if (runs.size() >= limit) break;
    }
    if (runs.size() >= limit || rows.size() < page) break;
  }
  std::vector<Candidate> listed = ordered(std::move(newest), limit);
  // Every link was read.
  if (runs.size() < limit) return listed;
  // An older link changes the list when it is later than the last run
  // listed, or as late and of a smaller id not listed yet.
  const Candidate& last = listed.back();
  std::set<std::string> named;
  for (const Candidate& c : listed) named.insert(c.second);
  KELNO_TRY(auto older, store::run_links_since(s, last.first, *below));
  for (const store::RunLinkRow& row : older) {
    auto c = believed(row);
    if (!c || c->first > last.first) return std::nullopt;
    if (c->second < last.second && !named.contains(c->second)) return std::nullopt;
  }
  return listed;
}

}  // namespace

RunResult<std::vector<std::string>> Runner::recent_runs(std::uint64_t limit) const {
  KELNO_TRY_VOID(check_run_verb(core::Verb::Read));
  if (limit == 0) return std::vector<std::string>{};
  auto from_links = facade_->with_store([&](store::Kelno& s) { return listed_from_links(s, limit); });
  if (!from_links) return std::unexpected(err_run(from_links.error()));
  if (*from_links) return ids_of(std::move(**from_links));

  for (std::uint64_t wanted = first_window(limit);; wanted = std::min(wanted * 4, kWindowCeiling)) {
    // The newest `wanted` grains of the namespace, of which only the link
    // facts' records are read: the other records the harness keeps there
    // cost the list their index rows, not a read and a decode each.
    auto window = facade_->with_store([&](store::Kelno& s) {
      return store::recent_of_relation_every_kind(s, manifest::kHarnessNs, manifest::kHarnessRelation, wanted);
    });
    if (!window) return std::unexpected(err_run(window.error()));
    std::vector<Candidate> candidates;
    for (const core::DeserializedGrain& g : window->kept)
      if (auto run = listed_run(g)) candidates.push_back(candidate_of(g, std::move(*run)));
    std::vector<Candidate> listed = ordered(std::move(candidates), limit);
    if (wanted > kWindowCeiling - 1 || listed.size() >= limit || window->window < wanted) return ids_of(std::move(listed));
  }
}

}  // namespace kelno::run::runner
