/*
 * Turns each group of two or more heads read from the substrate into one draft that keeps a single
 * head and supersedes the others. Groups are sorted by key first, so drafts come out in key order.
 * A substrate without the forks capability yields an empty list, and a failed read passes its
 * error on.
 */
#include "loop/analyzers/fork_surfacing.hpp"

#include <algorithm>
#include <string>

#include "loop/analyzer/findings.hpp"
#include "loop/records/loop_cal.hpp"

namespace kelno::loop {
namespace {

// Limits the evidence list only; the count and the proposal still cover every head.
constexpr std::size_t kForkEvidenceCap = 64;

}  // namespace

LoopResult<std::vector<RecDraft>> ForkSurfacing::analyze(const AnalyzeCtx& ctx) const {
  if (!ctx.substrate.capabilities().forks) return std::vector<RecDraft>{};
  auto groups = ctx.substrate.heads(ctx.single_namespace());
  if (!groups) return std::unexpected(groups.error());
  std::stable_sort(groups->begin(), groups->end(),
                   [](const HeadGroup& a, const HeadGroup& b) { return a.key < b.key; });

  std::vector<RecDraft> drafts;
  for (const auto& group : *groups) {
    if (group.heads.size() < 2) continue;
    // The smallest address survives, so the choice never depends on the
    // order the view listed the heads in.
    std::vector<std::string> heads = group.heads;
    std::sort(heads.begin(), heads.end());
    const std::string& survivor = heads.front();
    std::string cal;
    // Heads c, a, b leave a as survivor and give two lines, for b and c, with no trailing newline.
    for (std::size_t i = 1; i < heads.size(); ++i) {
      if (i > 1) cal += '\n';
      cal += cal_supersede(heads[i], "state", core::Json{{"merge_into", survivor}});
    }

    RecDraft draft;
    draft.target = "entity:" + group.key;
    draft.summary.template_id = "fork.multi_head";
    draft.summary.args = {{"entity", group.key}, {"count", static_cast<std::uint64_t>(heads.size())}};
    // The survivor sorts first, so the cap never drops it from the evidence.
    draft.evidence.assign(heads.begin(), heads.begin() + static_cast<std::ptrdiff_t>(std::min(heads.size(), kForkEvidenceCap)));
    draft.proposal = CalProposal{std::move(cal)};
    draft.confidence = kDefaultConfidence;
    draft.importance = kDefaultImportance;
    draft.severity = Severity::Medium;
    draft.action_kind = ActionKind::MergeHeads;
    drafts.push_back(std::move(draft));
  }
  return drafts;
}

}  // namespace kelno::loop
