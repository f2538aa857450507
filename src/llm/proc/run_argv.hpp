#pragma once
// Runs one host-configured command for the improvement loop: the command
// model (llm_cmd) and the external command analyzer (analyzer_cmd).
// The child gets the host's whole environment less every registered secret
// name, its standard input fed with the given bytes (the pipe is closed even
// when they are empty), its standard output kept up to a 64 MiB cap (the
// rest is read and dropped so the child never blocks), its standard error
// inherited, and an optional deadline after which its process group is
// killed with SIGKILL. What happened comes back as data; the callers turn it
// into their messages, in the order `spawn_failure`, `run_failure`, then the
// bytes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kelno::llm::proc {

inline constexpr std::uint64_t kOutputCap = 64ULL * 1024 * 1024;

struct ArgvOutput {
  // At most kOutputCap bytes.
  std::string stdout_bytes;
  // The raw wait status.
  int status = 0;
  // The deadline passed and the child was killed.
  bool timed_out = false;
  // The child wrote more than the cap.
  bool truncated = false;

  bool success() const;
};

// `argv` must not be empty: element 0 is the program (looked up on PATH
// when it holds no slash), the rest its arguments, each passed as one. A
// start failure (also of the threads feeding and draining the child) or a
// failed wait is the operating system's error. Blocks until the child is
// reaped; a descendant that keeps the output pipe open is waited for one
// second at most after the child has gone.
std::expected<ArgvOutput, std::error_code> run_argv(std::span<const std::string> argv, std::string_view input,
                                                    std::optional<std::chrono::nanoseconds> timeout);

// The names children of this runner never inherit, in byte order: the
// process-wide secret registry of the shared runner, read afresh each call.
std::vector<std::string> secret_env_vars();

// "spawn {flag} \"{program}\": {error}".
std::string spawn_failure(std::string_view flag, std::string_view program, const std::error_code& error);
// "{flag} timed out and was killed" or "{flag} exited with {status}";
// absent for a child that exited 0 in time.
std::optional<std::string> run_failure(std::string_view flag, const ArgvOutput& out);

}  // namespace kelno::llm::proc
