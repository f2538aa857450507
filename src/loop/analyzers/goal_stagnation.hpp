#pragma once
// Flags active goals with little progress that have gone stale.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class GoalStagnation final : public Analyzer {
 public:
  GoalStagnation();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

}  // namespace kelno::loop
