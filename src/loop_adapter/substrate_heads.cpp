// Forks, recall telemetry and capabilities of the store-backed substrate.
#include <algorithm>

#include "loop_adapter/borrowed_substrate.hpp"
#include "store/recall/history.hpp"
#include "store/telemetry.hpp"

namespace kelno::loop_adapter {
namespace {

// A plain cast would turn a negative count into a huge one.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

bool telemetry_on(store::Kelno& s) {
  const store::Telemetry* t = s.telemetry();
  return t != nullptr && t->mode() != store::TelemetryMode::Off;
}

// Unrestricted, or read granted on every namespace at once.
bool reads_everything(const core::AuthzSet& rights) {
  if (rights.unrestricted) return true;
  return std::ranges::any_of(rights.grants, [](const core::Grant& g) {
    // One grant must carry both the read verb and all namespaces. Separate grants that name the
    // namespaces one by one do not count, even if together they cover what is stored.
    return std::ranges::find(g.verbs, core::Verb::Read) != g.verbs.end() &&
           (g.namespaces.empty() || std::ranges::find(g.namespaces, "*") != g.namespaces.end());
  });
}

}  // namespace

LoopResult<std::vector<loop::HeadGroup>> BorrowedSubstrate::heads(std::optional<std::string_view> ns) const {
  // The store lists the forks of all namespaces and the loop below narrows them. A namespace the
  // rights cannot read yields no groups rather than an error, and asking for the loop's own
  // namespace yields an empty list.
  auto forks = facade_.with_store([](store::Kelno& s) { return store::open_forks(s); });
  if (!forks) return std::unexpected(we(forks.error()));
  std::vector<loop::HeadGroup> out;
  for (const store::ForkGroup& fork : *forks) {
    if (fork.ns == kLoopNamespace) continue;
    if (!facade_.authz().allows(core::Verb::Read, fork.ns)) continue;
    if (ns && fork.ns != *ns) continue;
    loop::HeadGroup group;
    // The key carries no namespace, so without a filter the same subject and relation forked in
    // two namespaces give two groups with equal keys.
    group.key = fork.subject + "/" + fork.relation;
    for (const core::Hash& h : fork.heads) group.heads.push_back(h.to_hex());
    out.push_back(std::move(group));
  }
  return out;
}

LoopResult<std::optional<loop::TelemetryView>> BorrowedSubstrate::telemetry(std::optional<std::string_view> ns) const {
  auto on = facade_.with_store([](store::Kelno& s) { return telemetry_on(s); });
  if (!on) return std::unexpected(we(on.error()));
  // Telemetry that is off gives no view at all, which differs from a view with empty lists. This
  // comes before the rights check, so a caller without read on the namespace also gets none here,
  // not a refusal.
  if (!*on) return std::optional<loop::TelemetryView>();
  if (ns) {
    if (auto ok = require_read(*ns); !ok) return std::unexpected(ok.error());
  }
  const std::optional<std::string> filter = ns ? std::optional<std::string>(std::string(*ns)) : std::nullopt;

  auto access = facade_.with_store([&](store::Kelno& s) -> core::Result<std::vector<store::AccessStat>> {
    if (s.telemetry() == nullptr) return std::vector<store::AccessStat>();
    // Flushed before the rows are read; a failed flush fails the whole call instead of returning
    // rows.
    if (auto f = s.telemetry()->flush(); !f) return std::unexpected(f.error());
    return s.telemetry()->access_stats(filter);
  });
  if (!access) return std::unexpected(we(access.error()));
  auto queries = facade_.with_store([&](store::Kelno& s) -> core::Result<std::vector<store::QueryStat>> {
    if (s.telemetry() == nullptr) return std::vector<store::QueryStat>();
    if (auto f = s.telemetry()->flush(); !f) return std::unexpected(f.error());
    return s.telemetry()->query_stats(filter);
  });
  if (!queries) return std::unexpected(we(queries.error()));

  loop::TelemetryView view;
  // The budget figures are totals with no namespace to check, so they are filled in just for
  // rights that read everything. For others the view keeps its default values and no error is
  // raised.
  if (reads_everything(facade_.authz())) {
    auto budget = facade_.with_store([](store::Kelno& s) { return s.telemetry_budget_stats(); });
    if (!budget) return std::unexpected(we(budget.error()));
    view.budget_samples = non_negative(budget->first);
    view.budget_overflows = non_negative(budget->second);
  }
  for (const store::AccessStat& row : *access) {
    // Without a namespace filter the rows span all namespaces, so each is checked by its own.
    if (!facade_.authz().allows(core::Verb::Read, row.ns)) continue;
    view.grains.push_back({row.hash, non_negative(row.recall_count), row.last_ms});
  }
  for (const store::QueryStat& row : *queries) {
    if (!facade_.authz().allows(core::Verb::Read, row.ns)) continue;
    view.queries.push_back(
        {row.sample, non_negative(row.run_count), row.last_ms, non_negative(row.empty_count), non_negative(row.sum_results)});
  }
  return std::optional<loop::TelemetryView>(std::move(view));
}

loop::CapabilitySet BorrowedSubstrate::capabilities() const {
  loop::CapabilitySet caps;
  caps.forks = true;
  // A failed store call reads as a missing capability, since this method has no way to return an
  // error.
  caps.telemetry = facade_.with_store([](store::Kelno& s) { return telemetry_on(s); }).value_or(false);
  caps.embeddings =
      facade_.with_store([](store::Kelno& s) { return s.declared_embedding().has_value(); }).value_or(false);
  caps.loop_records = true;
  caps.proposal_cal = true;
  return caps;
}

}  // namespace kelno::loop_adapter
