#pragma once
// Flags skills practiced repeatedly without a gain in proficiency.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class SkillStall final : public Analyzer {
 public:
  SkillStall();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

}  // namespace kelno::loop
