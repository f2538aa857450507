/*
 * Adapts the shared process runner to the loop's commands by fixing the environment, output cap
 * and stderr policy, then copies the outcome into a plain struct. An error is returned only when
 * the run itself failed; a bad exit, a timeout or cut output arrives as data for the caller to
 * check.
 */
#include "llm/proc/run_argv.hpp"

#include <sys/wait.h>

#include <cassert>

#include "core/json/debug_quote.hpp"
#include "core/process/spawn.hpp"

namespace kelno::llm::proc {

// The exit code is meaningful only after a normal exit, so a child ended by a signal counts as
// unsuccessful.
bool ArgvOutput::success() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::expected<ArgvOutput, std::error_code> run_argv(std::span<const std::string> argv, std::string_view input,
                                                    std::optional<std::chrono::nanoseconds> timeout) {
  assert(!argv.empty());
  // With assertions compiled out this check still keeps front() and begin() + 1 off an empty span.
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const core::proc::SpawnPolicy policy{
      .env = core::proc::EnvPolicy{core::proc::EnvPolicy::Deny{secret_env_vars()}},
      .cwd = std::nullopt,
      .timeout = timeout,
      .max_output_bytes = kOutputCap,
      .inherit_stderr = true,
  };
  auto out = core::proc::run(core::proc::Command{argv.front(), {argv.begin() + 1, argv.end()}}, input, {}, policy);
  if (!out) return std::unexpected(out.error());
  return ArgvOutput{
      .stdout_bytes = std::move(out->stdout_bytes),
      .status = out->status,
      .timed_out = out->timed_out,
      .truncated = out->stdout_truncated,
  };
}

std::vector<std::string> secret_env_vars() { return core::proc::secret_env_vars(); }

std::string spawn_failure(std::string_view flag, std::string_view program, const std::error_code& error) {
  std::string out = "spawn ";
  out += flag;
  out += ' ';
  core::append_quote_debug(out, program);
  out += ": ";
  out += error.message();
  return out;
}

std::optional<std::string> run_failure(std::string_view flag, const ArgvOutput& out) {
  // Tested first because a killed child is unsuccessful too and would otherwise be reported by its
  // signal. Truncated output is not a failure here.
  if (out.timed_out) return std::string(flag) + " timed out and was killed";
  if (!out.success()) return std::string(flag) + " exited with " + core::proc::describe_status(out.status);
  return std::nullopt;
}

}  // namespace kelno::llm::proc
