#pragma once
// Flags an entity carrying more live lessons than its budget.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class LessonPile final : public Analyzer {
 public:
  LessonPile();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

}  // namespace kelno::loop
