#pragma once
// The fifteen built-in analyzers in roster order: the order in which a pass
// runs them, collects their drafts and reports skips, and in which listings
// show them. Each call builds new analyzers; the caller owns the list.
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

std::vector<AnalyzerPtr> builtin_analyzers();

}  // namespace kelno::loop
