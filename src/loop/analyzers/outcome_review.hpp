#pragma once
// Re-measures applied recommendations and proposes a revert on regression.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class OutcomeReview final : public Analyzer {
 public:
  OutcomeReview();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

}  // namespace kelno::loop
