#pragma once
// Flags workflows whose runs keep failing, cost much, or outgrow the model's window.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class RunOutcome final : public Analyzer {
 public:
  RunOutcome();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

}  // namespace kelno::loop
