#pragma once
// Flags context assembly that keeps overflowing its token budget.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class BudgetPressure final : public Analyzer {
 public:
  BudgetPressure();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

}  // namespace kelno::loop
