#pragma once
// Consolidates exact-duplicate facts and near-duplicate (or model-judged duplicate) observations.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

class DuplicateSweep final : public Analyzer {
 public:
  DuplicateSweep();
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  AnalyzerManifest manifest_;
};

namespace duplicate_sweep {

// Distinct words of a text, in byte order: the text lowercased, split at
// every character that is not a letter or digit (the underscore splits).
// The engine measures near repeats of its own proposals with the same two
// functions, so both places agree on what "similar" means.
using TokenSet = std::set<std::string>;
TokenSet tokenize(std::string_view text);
// Shared tokens over all tokens; 1.0 for two empty sets.
double jaccard(const TokenSet& a, const TokenSet& b);

// The text of an observation: the first string among body, content, text
// and object (the observation builder stores content as object).
std::optional<std::string> obs_text(const core::Json& fields);

}  // namespace duplicate_sweep

}  // namespace kelno::loop
