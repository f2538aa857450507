#pragma once
// The contract every analyzer follows. An analyzer is stateless: it holds
// its manifest (the command analyzer also its argument vector) and reads
// everything else from the context of one call. The engine owns its roster
// as a list of `std::unique_ptr<Analyzer>` and calls them one after another
// on its own thread.
//
// Built-ins live one per file in src/loop/analyzers/<name>.hpp/.cpp. Each is
// a final class with a default constructor and the two overrides; the
// constructors (which build the manifests) are defined together in
// src/loop/analyzer/builtin_manifests.cpp, so each analyzer's own .cpp
// defines only `analyze` and its helpers.
#include <memory>
#include <vector>

#include "loop/analyzer/analyze_ctx.hpp"
#include "loop/analyzer/manifest.hpp"
#include "loop/records/loop_result.hpp"
#include "loop/records/rec_draft.hpp"

namespace kelno::loop {

class Analyzer {
 public:
  Analyzer() = default;
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;
  virtual ~Analyzer() = default;

  virtual const AnalyzerManifest& manifest() const = 0;
  // Drafts in the order the analyzer chose, or a loop error; the engine
  // records an error as a skip and keeps other analyzers' findings.
  virtual LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const = 0;
};

using AnalyzerPtr = std::unique_ptr<Analyzer>;

}  // namespace kelno::loop
