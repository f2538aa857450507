#pragma once
// A child started under a supervisor, so that nothing it starts outlives it.
//
//   host ── supervisor (forked; a child subreaper) ── child (its own group)
//                                                   └─ whatever it starts
//
// The supervisor is a fork of the host that never returns to the host's
// code: between fork and exit it makes only async-signal-safe system calls
// on memory prepared before the fork. It starts the child in a process group
// of its own, and when the child ends (or the host asks, or the host goes
// away) it kills that group whole and then every descendant that left the
// group: being a child subreaper, it inherits each orphan of its subtree,
// so it kills and reaps until it has no child left.
//
// Pipes between host and supervisor:
//   control  host -> supervisor  a byte or end of file: kill everything now
//                                (a socket pair, so the host's send raises
//                                no SIGPIPE when the supervisor is gone)
//   report   supervisor -> host  int start errno (0 when the exec succeeded),
//                                then the child's raw wait status
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kelno::core::proc {

// Everything the supervisor needs, laid out before the fork.
struct SupervisedStart {
  std::string path;              // the program, already looked up on PATH
  std::vector<char*> argv;       // null-terminated
  std::vector<char*> envp;       // null-terminated
  const char* cwd = nullptr;     // none: stay
  int stdin_fd = -1;             // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;            // -1: keep the host's standard error
};

struct Supervised {
  pid_t supervisor = -1;
  int control_fd = -1;  // write end, owned by the caller
  int report_fd = -1;   // read end, owned by the caller
};

// The program's path as exec would find it: unchanged when it holds a
// slash, else the first executable entry on the host's PATH (or
// /bin:/usr/bin without one); none when nothing is found.
std::optional<std::string> resolve_program(const std::string& program);

// Forks the supervisor. The errno of a failed fork or pipe.
int start_supervised(const SupervisedStart& start, Supervised& out);

// One int of the report pipe; false when the pipe ended first.
bool read_report(int fd, int& value);

}  // namespace kelno::core::proc
