#pragma once
// Proposes expiring grains past their declared validity end.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class Staleness final : public Analyzer {
 public:
  Staleness();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

}  // namespace kelno::loop
