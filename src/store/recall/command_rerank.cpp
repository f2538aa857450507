/*
 * Scores recall candidates against a query by running an external command once per rerank call.
 * The request is built as a single JSON object for standard input, and the output is parsed into
 * scores in candidate order. Nothing changes in the object between calls, and a failed run, parse
 * or count check fails the call without partial scores.
 */
#include "store/recall/command_rerank.hpp"

#include "core/json/json_writer.hpp"
#include "core/kelno_error.hpp"
#include "store/recall/command_line.hpp"

namespace kelno::store {

core::Result<std::unique_ptr<CommandRerank>> CommandRerank::create(std::string_view command,
                                                                    std::optional<std::string> model,
                                                                    SharedCommandDeadline deadline) {
  auto argv = split_command(command);
  if (argv.empty()) return std::unexpected(core::KelnoError::validation("rerank command is empty"));
  return std::unique_ptr<CommandRerank>(new CommandRerank(std::move(argv), model.value_or("command"), std::move(deadline)));
}

core::Result<std::vector<float>> CommandRerank::rerank(std::string_view query,
                                                       std::span<const std::string> candidates) {
  // Compact, members in key order.
  std::string request = "{\"docs\":[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) request += ',';
    core::append_json_string(request, candidates[i]);
  }
  // With no candidates the command still runs, on an empty docs array, and only an empty array is
  // accepted back.
  request += "],\"query\":";
  core::append_json_string(request, query);
  request += '}';
  KELNO_TRY(std::string output, run_command("rerank", argv_, request, {}, command_timeout(deadline_)));
  auto scores = parse_float_array(output);
  if (!scores) {
    return std::unexpected(
        core::KelnoError::validation("rerank command output must be a JSON array of numbers: " + scores.error()));
  }
  // Scores belong to candidates by position alone, so a list of another length could not be
  // assigned. The values themselves are passed on unscaled.
  if (scores->size() != candidates.size()) {
    return std::unexpected(core::KelnoError::validation("rerank command returned " + std::to_string(scores->size()) +
                                                        " scores, expected " + std::to_string(candidates.size())));
  }
  return std::move(*scores);
}

}  // namespace kelno::store
