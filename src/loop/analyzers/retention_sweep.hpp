#pragma once
// Proposes forgetting grains older than a declared retention age, through review.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class RetentionSweep final : public Analyzer {
 public:
  RetentionSweep();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

}  // namespace kelno::loop
