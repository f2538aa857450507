#include "llm/decide/command_decide.hpp"

#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/process/spawn.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::llm::decide {
namespace {

using core::decide::DecideError;

constexpr std::uint64_t kOutputCap = 64ULL * 1024 * 1024;

// Runs of Unicode white space separate words; nothing is quoted or expanded.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    const char32_t c = core::decode_utf8(line, pos);
    if (core::is_white_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(line.substr(start, pos - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

core::decide::DecideResult<std::unique_ptr<CommandDecide>> CommandDecide::create(std::string_view cmd) {
  auto argv = split_words(cmd);
  if (argv.empty()) return std::unexpected(DecideError::not_configured("cmd is empty"));
  return std::unique_ptr<CommandDecide>(new CommandDecide(std::move(argv)));
}

core::decide::DecideResult<core::decide::Decision> CommandDecide::decide(
    const core::decide::DecideRequest& request) const {
  KELNO_TRY_VOID(request.validate());
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds budget = request.timeout.value_or(kDefaultTimeout);
  if (budget <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(DecideError::deadline("cmd: no budget left"));
  }
  const std::string label = "cmd " + core::quote_debug(argv_.front());
  const std::string input = core::write_sorted(request.to_wire(std::nullopt));
  core::proc::SpawnPolicy policy{
      .env = core::proc::deny_secrets(),
      .cwd = std::nullopt,
      .timeout = budget,
      .max_output_bytes = kOutputCap,
      .inherit_stderr = false,
  };
  auto out = core::proc::run({argv_.front(), {argv_.begin() + 1, argv_.end()}}, input, {}, policy);
  if (!out) {
    return std::unexpected(DecideError::provider("cmd", "spawn " + label + ": " + out.error().message(),
                                                 std::nullopt, true));
  }
  if (out->timed_out) {
    return std::unexpected(DecideError::deadline(label + " gave no answer within " + std::to_string(whole_ms(budget)) +
                                                 " ms and was killed"));
  }
  if (auto failure = out->failure(label)) {
    return std::unexpected(DecideError::provider("cmd", std::move(*failure), std::nullopt, true));
  }
  auto reply = core::parse_json(out->stdout_bytes);
  if (!reply) {
    return std::unexpected(DecideError::malformed(label + " stdout is not JSON: " + reply.error().to_string()));
  }
  if (reply->is_object()) {
    if (auto it = reply->find("calibrated"); it != reply->end() && it->is_boolean() && !it->get<bool>()) {
      calibrated_.store(false, std::memory_order_relaxed);
    }
  }
  std::string provider = "cmd";
  if (reply->is_object()) {
    if (auto it = reply->find("provider"); it != reply->end() && it->is_string()) {
      const std::string_view trimmed = core::trim_white_space(it->get_ref<const std::string&>());
      if (!trimmed.empty()) provider = std::string(trimmed);
    }
  }
  return core::decide::Decision::from_wire(request, *reply, std::move(provider), argv_.front(), calibrated(), start);
}

}  // namespace kelno::llm::decide
