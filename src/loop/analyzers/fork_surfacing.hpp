#pragma once
// Surfaces entities with several live heads and proposes a merge.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class ForkSurfacing final : public Analyzer {
 public:
  ForkSurfacing();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

}  // namespace kelno::loop
