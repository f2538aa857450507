#pragma once
// The run's anonymization boundary towards models and decision backends:
// strings going out are pseudonymized by the store's egress gate, and
// placeholder tokens a model produced are put back before a tool sees them.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json/json_value.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/node_executor.hpp"
#include "run_core/outcome.hpp"

namespace kelno::run::runner {

class Runner;

// The placeholder tokens found so far in this drive's model-turn and
// subgraph outputs; both sets only grow.
struct ModelTokens {
  std::set<run_core::JournalKey> scanned;
  std::set<std::string> tokens;
};

// String leaves in document order: arrays by element, objects by key.
void collect_strings(const core::Json& value, std::vector<std::string>& out);
// The same shape with each string leaf replaced, in that order; leaves past
// the end of `replacements` keep their text.
core::Json substitute_strings(const core::Json& value, const std::vector<std::string>& replacements);

// A tool effect's input with the tokens of this run's model outputs put
// back; a token the run cannot resolve refuses the effect (the text).
std::expected<core::Json, std::string> rehydrate_from_model(
    const Runner& runner, const core::Json& value, ModelTokens& tokens,
    const std::map<run_core::JournalKey, run_core::EffectOutcome>& settled, const std::vector<std::string>& node_ids,
    const std::vector<run_core::NodeExecutor>& executors);

}  // namespace kelno::run::runner
