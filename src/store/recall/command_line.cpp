/*
 * Splits a configured command line into words, runs it as a supervised child process and reads its
 * output as floats. A caller splits once, then passes the words to run_command and the returned
 * text to parse_float_array. Failures to run come back as storage errors, while parse failures are
 * plain strings that the caller wraps in its own error.
 */
#include "store/recall/command_line.hpp"

#include <chrono>
#include <cmath>
#include <variant>

#include "core/json/json_reader.hpp"
#include "core/kelno_error.hpp"
#include "core/process/spawn.hpp"

namespace kelno::store {
namespace {

constexpr std::uint64_t kOutputCap = 64ULL * 1024 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// JsonNumber is a variant; the visitor converts whichever number type it holds.
double as_double(const core::JsonNumber& n) {
  return std::visit([](auto v) { return static_cast<double>(v); }, n);
}

}  // namespace

std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && is_space(command[i])) ++i;
    const std::size_t start = i;
    while (i < command.size() && !is_space(command[i])) ++i;
    // With trailing white space, start already sits at the end of the input, so no empty word is
    // added: " a  b " gives "a" and "b", and a blank line gives no words at all.
    if (i > start) words.emplace_back(command.substr(start, i - start));
  }
  return words;
}

core::Result<std::string> run_command(std::string_view kind, const std::vector<std::string>& argv,
                                      std::string_view input,
                                      const std::vector<std::pair<std::string, std::string>>& extra_env,
                                      std::chrono::milliseconds timeout) {
  // argv must not be empty, since front() would then be undefined; both create functions reject an
  // empty split for this reason.
  const std::string& program = argv.front();
  core::proc::SpawnPolicy policy{
      .env = core::proc::allow_without_secrets(),
      .cwd = std::nullopt,
      .timeout = timeout,
      .max_output_bytes = kOutputCap,
      .inherit_stderr = true,
  };
  core::proc::Command command{program, {argv.begin() + 1, argv.end()}};
  auto out = core::proc::run(std::move(command), input, extra_env, policy);
  if (!out) {
    return std::unexpected(core::KelnoError::storage(std::string(kind) + " command '" + program +
                                                     "': " + out.error().message()));
  }
  // A run that produced a result can still count as failed, so the output is handed on only when
  // failure() has no verdict.
  if (auto verdict = out->failure(std::string(kind) + " command '" + program + "'")) {
    return std::unexpected(core::KelnoError::storage(std::move(*verdict)));
  }
  return std::move(out->stdout_bytes);
}

std::expected<std::vector<float>, std::string> parse_float_array(std::string_view output) {
  core::JsonCursor cursor(output);
  std::vector<float> values;
  auto read = [&]() -> core::JsonResult<void> {
    KELNO_TRY_VOID(cursor.begin_array("a sequence"));
    for (;;) {
      KELNO_TRY(bool more, cursor.next_element());
      if (!more) break;
      KELNO_TRY(core::JsonNumber n, cursor.read_number("f32"));
      // A number past the float range would silently become infinity. The
      // bound is where rounding to the nearest float reaches infinity (half
      // a step past the largest float), so that largest float written in its
      // shortest form (3.4028235e38, just above it as a double) reads.
      constexpr double kRoundsToInfinity = 0x1.ffffffp127;
      const double d = as_double(n);
      // Taking the absolute value applies the bound to both signs: 3.4028236e38 and -1e39 are both
      // refused.
      if (std::abs(d) >= kRoundsToInfinity) return std::unexpected(cursor.error_at_last("number out of range"));
      values.push_back(static_cast<float>(d));
    }
    return cursor.finish();
  };
  if (auto ok = read(); !ok) return std::unexpected(ok.error().to_string());
  return values;
}

}  // namespace kelno::store
