#pragma once
// Flags recall questions that keep recurring and keep returning nothing.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class CoverageGap final : public Analyzer {
 public:
  CoverageGap();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

}  // namespace kelno::loop
