#pragma once
// Proposes promoting host-trained adapters, gated on their pinned evaluation set.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class AdapterIntake final : public Analyzer {
 public:
  AdapterIntake();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

}  // namespace kelno::loop
