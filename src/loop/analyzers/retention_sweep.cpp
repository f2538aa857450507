// A declared retention age becomes one reviewable FORGET proposal per
// namespace, naming that namespace's oldest overdue facts and observations
// up to a per-pass limit; what is left over is counted for a later pass.
// The loop's own namespace and the "agent:" namespaces are never swept.
#include "loop/analyzers/retention_sweep.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/text/trim.hpp"
#include "loop/analyzer/analyzer_math.hpp"
#include "loop/analyzer/findings.hpp"

namespace kelno::loop {

LoopResult<std::vector<RecDraft>> RetentionSweep::analyze(const AnalyzeCtx& ctx) const {
  const std::int64_t max_age_days = ctx.param_i64("max_age_days");
  // Zero or less switches the sweep off, and it also keeps the later cast of max_age_days to
  // unsigned from wrapping.
  if (max_age_days <= 0) return std::vector<RecDraft>{};
  const std::int64_t cutoff = ctx.now_ms - max_age_days * kDayMs;
  const std::string grain_type(core::trim_white_space(ctx.param_str("grain_type")));
  // The floor of 1 keeps a negative limit from turning into a huge size and lets each draft name
  // at least one grain.
  const auto max_grains = static_cast<std::size_t>(std::max<std::int64_t>(ctx.param_i64("max_grains"), 1));

  std::vector<std::string_view> types;
  if (grain_type.empty()) {
    types = {"fact", "observation"};
  } else if (grain_type == "fact" || grain_type == "observation") {
    // This view points into the local grain_type string, which must outlive the read loop.
    types = {grain_type};
  } else {
    // Any other type gives an empty result, not an error.
    return std::vector<RecDraft>{};
  }
  // Both reads must finish before pointers into this vector are taken below; growing it afterwards
  // could move the records and leave the pointers dangling.
  std::vector<GrainRecord> grains;
  for (std::string_view type : types) {
    auto read = ctx.grains_of_type(type, all_grains_query());
    if (!read) return std::unexpected(std::move(read.error()));
    grains.insert(grains.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
  }

  std::map<std::string, std::vector<const GrainRecord*>> overdue;
  for (const GrainRecord& g : grains) {
    if (g.ns == "kelno-loop" || g.ns.starts_with("agent:")) continue;
    // A timestamp of 0 or less is never treated as overdue, and a grain exactly at the cutoff is
    // kept for now.
    if (!(g.created_at_ms > 0 && g.created_at_ms < cutoff)) continue;
    overdue[g.ns].push_back(&g);
  }

  std::vector<RecDraft> drafts;
  for (auto& [ns, list] : overdue) {
    // Oldest first, with the hash breaking ties, so the limit cuts off the newest and front() is
    // the oldest.
    std::ranges::stable_sort(list, [](const GrainRecord* a, const GrainRecord* b) {
      return std::tie(a->created_at_ms, a->hash) < std::tie(b->created_at_ms, b->hash);
    });
    // With 120 overdue grains and a limit of 50, the draft holds 50 FORGET lines and reports 70
    // remaining.
    const std::size_t count = std::min(max_grains, list.size());
    std::string cal;
    std::vector<std::string> evidence;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) cal += '\n';
      cal += "FORGET " + list[i]->hash;
      evidence.push_back(list[i]->hash);
    }
    RecDraft d;
    d.target = "host:retention/" + ns;
    d.summary.template_id = "retention.overdue";
    d.summary.args["namespace"] = ns;
    d.summary.args["count"] = static_cast<std::uint64_t>(count);
    d.summary.args["max_age_days"] = static_cast<std::uint64_t>(max_age_days);
    // front() is valid because a namespace enters the map only together with its first grain.
    d.summary.args["oldest_days"] = whole_days(ctx.now_ms - list.front()->created_at_ms);
    d.summary.args["remaining"] = static_cast<std::uint64_t>(list.size() - count);
    d.evidence = std::move(evidence);
    d.proposal = CalProposal{std::move(cal)};
    d.confidence = kDefaultConfidence;
    d.importance = kDefaultImportance;
    d.severity = Severity::Low;
    d.action_kind = ActionKind::Expire;
    drafts.push_back(std::move(d));
  }
  return drafts;
}

}  // namespace kelno::loop
