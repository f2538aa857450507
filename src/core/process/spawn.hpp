#pragma once
// The one way this library starts a child process. The child gets an
// argument vector (never a shell, unless the caller names one as the
// program), an environment built from an explicit policy, standard input fed
// from a buffer on a thread of its own, standard output and error drained on
// threads of their own into capped buffers, its own process group, and
// optionally a deadline after which the whole group is killed.
//
// Each run owns its child and its threads: every path out of `run` has
// reaped the child (unless the wait itself failed) and joined every thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace kelno::core::proc {

// What to start: the program (looked up on PATH when it holds no slash) and
// its arguments, passed as they are.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// How the child's environment is built.
struct EnvPolicy {
  // The parent's environment minus the listed names.
  struct Deny {
    std::vector<std::string> names;
  };
  // Only the listed names that the parent has with a valid UTF-8 value.
  struct Allow {
    std::vector<std::string> names;
  };
  std::variant<Deny, Allow> mode;

  // PATH, HOME, TMPDIR, LANG, LC_ALL, TZ, in that order.
  static std::vector<std::string> minimal_allow();
};

// The allow policy most children should get: the minimal list plus
// `extra` names, with every registered secret name left out.
EnvPolicy allow_without_secrets(std::vector<std::string> extra = {});
// The whole parent environment minus every registered secret name.
EnvPolicy deny_secrets();

struct SpawnPolicy {
  EnvPolicy env;
  std::optional<std::string> cwd;
  // Counted from the start of waiting; absent means no deadline.
  std::optional<std::chrono::nanoseconds> timeout;
  // Kept of standard output, and separately of standard error.
  std::uint64_t max_output_bytes = 0;
  // The child writes straight to this process's standard error.
  bool inherit_stderr = false;
  // Nothing the child starts outlives it: the child runs under a supervisor
  // process that, when the child ends or the deadline passes, kills the
  // child's process group whole and then every descendant that left it.
  bool confine_descendants = false;
};

struct SpawnOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The raw wait status.
  int status = 0;
  bool timed_out = false;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  // Standard error decoded as UTF-8 (bad sequences as U+FFFD), trimmed.
  std::string stderr_text() const;
  // One line describing how the child failed; absent when it exited 0 and
  // was not killed. `what` names the command.
  std::optional<std::string> failure(std::string_view what) const;
};

// "exit status: 3", "signal: 9 (SIGKILL)", ... for a raw wait status.
std::string describe_status(int status);

// Starts `command` and supervises it to the end. `env` pairs are applied
// after the policy, in order (a later pair wins). A start failure or a
// failed wait is the operating system's error; a child that fails is not.
std::expected<SpawnOutput, std::error_code> run(Command command, std::optional<std::string_view> stdin_bytes,
                                                const std::vector<std::pair<std::string, std::string>>& env,
                                                const SpawnPolicy& policy);

// The process-wide registry of variable names that hold secrets. Blank
// names are ignored; the registry only grows.
void deny_env_var(std::string_view name);
// Every registered name, in byte order.
std::vector<std::string> secret_env_vars();

}  // namespace kelno::core::proc
