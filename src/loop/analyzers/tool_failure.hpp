#pragma once
// Clusters recurring tool failures by their normalized signature into one memory lesson.
#include <string>
#include <string_view>
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class ToolFailureClustering final : public Analyzer {
 public:
  ToolFailureClustering();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

// The failure signature of a tool error text. The engine uses it when it
// measures an applied tool-failure lesson.
std::string normalize_signature(std::string_view error_text);

}  // namespace kelno::loop
