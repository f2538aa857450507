#pragma once
// What the embed and rerank commands share: the command line split into
// words with no shell, one supervised run with fixed limits, and the reading
// of a JSON array of numbers from its output.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kelno::store {

// Runs of white space separate words; there is no quoting or expansion.
std::vector<std::string> split_command(std::string_view command);

// One run of `argv` (program first) with `input` on standard input and the
// extra variables on top of the standard allow-listed environment (secret
// names left out). Standard error goes to the host's own. `kind` ("embed",
// "rerank") names the command in messages, which name only the program word.
// Past `timeout` the child's process group is killed and the run fails.
core::Result<std::string> run_command(std::string_view kind, const std::vector<std::string>& argv,
                                      std::string_view input,
                                      const std::vector<std::pair<std::string, std::string>>& extra_env,
                                      std::chrono::milliseconds timeout);

// The whole output as one JSON array of numbers, as 32-bit floats. On
// failure, the JSON reader's message.
std::expected<std::vector<float>, std::string> parse_float_array(std::string_view output);

}  // namespace kelno::store
