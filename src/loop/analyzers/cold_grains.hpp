#pragma once
// Flags facts never recalled once past a grace window.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class ColdGrains final : public Analyzer {
 public:
  ColdGrains();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

}  // namespace kelno::loop
