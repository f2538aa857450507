#pragma once
// A model served by a host program: every exchange starts the program once,
// writes the request to its standard input and takes its standard output as
// the reply. The program is probed once when the backend is made, so one
// that is missing, hangs or answers nonsense is refused before any pass
// starts. Messages name the command by its keyword, "llm_cmd", whichever
// setting supplied it. Every failure is LOP-E050.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm_backend.hpp"

namespace kelno::llm::command {

class CommandLlm final : public LlmBackend {
 public:
  static constexpr std::chrono::seconds kExchangeTimeout{300};
  // Reported when the program's probe reply names no model.
  static constexpr std::string_view kUnspecifiedModel = "unspecified";

  // Splits `command` at runs of Unicode white space (no quoting, no shell),
  // then probes it: "llm_cmd is empty", the run's error, or "llm_cmd
  // probe did not return JSON with a model: {reader error}".
  static std::expected<std::unique_ptr<CommandLlm>, LoopError> create(std::string_view command);

  // One run of the program with `input` on standard input; the reply as
  // written, not trimmed. `argv` must not be empty.
  static std::expected<std::string, LoopError> run(std::span<const std::string> argv, std::string_view input,
                                                   std::chrono::nanoseconds timeout = kExchangeTimeout);

  std::string model() const override { return model_; }
  std::expected<std::string, LoopError> complete(std::string_view request) const override;

  const std::vector<std::string>& argv() const { return argv_; }

 private:
  CommandLlm(std::vector<std::string> argv, std::string model) : argv_(std::move(argv)), model_(std::move(model)) {}

  std::vector<std::string> argv_;
  std::string model_;
};

// The command split at runs of Unicode white space, empty words dropped.
std::vector<std::string> split_command(std::string_view command);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte
// sequence from index I" for the first fault; absent for valid UTF-8.
std::optional<std::string> utf8_fault(std::string_view bytes);

}  // namespace kelno::llm::command
