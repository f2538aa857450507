#pragma once
// Flags subjects holding several live values for a single-valued relation.
#include <string>
#include <vector>

#include "core/json/json_value.hpp"
#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class ContradictionSweep final : public Analyzer {
 public:
  ContradictionSweep();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

namespace contradiction_sweep {

// "{subject} {relation} {object}" of the raw stored strings, each empty
// when missing or not a string: the statement a decision model is shown.
std::string fact_text(const core::Json& fields);

}  // namespace contradiction_sweep

}  // namespace kelno::loop
