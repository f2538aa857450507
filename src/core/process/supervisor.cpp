// The supervisor of one child: see supervisor.hpp for the process tree and
// the pipes.
//
// Why a forked supervisor rather than the host: marking a process as a child
// subreaper changes who inherits every orphan below it, and such orphans then
// have to be reaped by that process. Done in the host, descendants of any
// child the host ever starts (its own subprocesses too) would become the
// host's zombies, and reaping them would need a SIGCHLD handler or waits the
// host never asked for. The supervisor is a process of its own that lives
// exactly as long as one child's subtree, so the host keeps its own children
// and signal dispositions untouched.
//
// Everything after fork runs in a copy of a multithreaded process: only
// async-signal-safe system calls, no allocation, no locks, no exceptions.
#include "core/process/supervisor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kelno::core::proc {
namespace {

constexpr int kBusyRetries = 20;
// Rounds of "kill every child, reap" before the supervisor gives up on a
// subtree that keeps producing orphans; each round takes a generation.
constexpr int kSweepRounds = 10000;

void write_int(int fd, int value) {
  const char* p = reinterpret_cast<const char*>(&value);
  std::size_t left = sizeof value;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Whether a whole int arrived before the end of the stream.
bool read_int(int fd, int& value) {
  char* p = reinterpret_cast<char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::read(fd, p + got, sizeof value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void close_from(int low) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(low), ~0U, 0) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = low; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
}

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) < 0 && errno == EINTR) {
  }
}

void reset_signals(bool ignore_pipe) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::sigaction(s, &dfl, nullptr);  // refused for the C library's own signals
  }
  if (ignore_pipe) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child, before exec: standard streams in place, every other
// descriptor closed but the exec-error pipe (which closes on exec), its own
// process group. Never returns.
[[noreturn]] void exec_child(const SupervisedStart& s, int error_fd) {
  ::setpgid(0, 0);
  reset_signals(false);
  // Lift the sources above 2 first, so that a source that is itself 0, 1
  // or 2 is not overwritten before it is used.
  int in = s.stdin_fd >= 0 ? ::fcntl(s.stdin_fd, F_DUPFD, 10) : ::open("/dev/null", O_RDONLY);
  int out = s.stdout_fd >= 0 ? ::fcntl(s.stdout_fd, F_DUPFD, 10) : -1;
  int err = s.stderr_fd >= 0 ? ::fcntl(s.stderr_fd, F_DUPFD, 10) : -1;
  int err_pipe = ::fcntl(error_fd, F_DUPFD_CLOEXEC, 10);
  bool ok = in >= 0 && err_pipe >= 0 && ::dup2(in, 0) == 0 && (out < 0 || ::dup2(out, 1) == 1) &&
            (err < 0 || ::dup2(err, 2) == 2);
  int e = ok ? 0 : errno;
  if (ok) {
    // Keep only 0, 1, 2 and the error pipe, moved just above them.
    if (::dup2(err_pipe, 3) != 3) e = errno;
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    err_pipe = 3;
    close_from(4);
    if (e == 0 && s.cwd != nullptr && ::chdir(s.cwd) != 0) e = errno;
    if (e == 0) {
      ::execve(s.path.c_str(), s.argv.data(), s.envp.data());
      e = errno;
    }
  }
  write_int(err_pipe >= 0 ? err_pipe : error_fd, e);
  ::_exit(127);
}

// Kills each pid the open children file lists; the number found.
int kill_listed_children(int fd) {
  int found = 0;
  char buf[4096];
  pid_t pid = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(pid, SIGKILL);
        ++found;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) {
    ::kill(pid, SIGKILL);
    ++found;
  }
  return found;
}

// The parent of the process whose /proc entry is `name` (all digits), or -1
// when its stat cannot be read.
pid_t parent_of(const char* name) {
  char stat_path[64] = "/proc/";
  std::size_t at = 6;
  for (const char* c = name; *c != '\0' && at < 40; ++c) stat_path[at++] = *c;
  std::memcpy(stat_path + at, "/stat", 6);
  int sfd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
  if (sfd < 0) return -1;
  char stat[512];
  const ssize_t got = ::read(sfd, stat, sizeof stat - 1);
  ::close(sfd);
  if (got <= 0) return -1;
  stat[got] = '\0';
  // "pid (comm) state ppid ...": comm may hold anything, so the fields
  // are counted from its last ')'.
  const char* close_paren = nullptr;
  for (ssize_t i = 0; i < got; ++i)
    if (stat[i] == ')') close_paren = stat + i;
  if (close_paren == nullptr || close_paren + 4 >= stat + got) return -1;
  const char* p = close_paren + 4;  // past ") S "
  pid_t ppid = 0;
  while (*p >= '0' && *p <= '9') ppid = ppid * 10 + (*p++ - '0');
  return ppid;
}

// Kills every process /proc names whose parent is `me`; the number found.
int kill_children_by_scan(pid_t me) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int found = 0;
  alignas(8) char entries[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Dirent64 {
        ino64_t d_ino;
        off64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[1];
      };
      const auto* d = reinterpret_cast<const Dirent64*>(entries + off);
      off += d->d_reclen;
      pid_t pid = 0;
      const char* name = d->d_name;
      if (*name == '\0') continue;
      bool digits = true;
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          digits = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (!digits) continue;
      if (parent_of(name) == me) {
        ::kill(pid, SIGKILL);
        ++found;
      }
    }
  }
  ::close(dir);
  return found;
}

// The process ids listed as this process's children, killed with SIGKILL;
// the number found. Reads /proc/self/task/<pid>/children, else scans /proc
// for processes whose parent is this one.
int kill_children() {
  const pid_t me = ::getpid();
  char path[64] = "/proc/self/task/";
  {
    char digits[16];
    int n = 0;
    for (pid_t v = me; v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = std::strlen(path);
    while (n > 0) path[at++] = digits[--n];
    std::memcpy(path + at, "/children", 10);
  }
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kill_children_by_scan(me);
  const int found = kill_listed_children(fd);
  ::close(fd);
  return found;
}

// Forks and execs the child, retrying while its program is busy; the
// child's pid, or -1 with the errno of the failed start in `start_errno`.
pid_t start_child(const SupervisedStart& s, int& start_errno) {
  pid_t child = -1;
  start_errno = 0;
  for (int retry = 0;; ++retry) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      start_errno = errno;
      break;
    }
    child = ::fork();
    if (child == 0) {
      ::close(err_pipe[0]);
      exec_child(s, err_pipe[1]);
    }
    ::close(err_pipe[1]);
    if (child < 0) {
      start_errno = errno;
      ::close(err_pipe[0]);
      break;
    }
    ::setpgid(child, child);
    int e = 0;
    const bool failed = read_int(err_pipe[0], e);
    ::close(err_pipe[0]);
    if (!failed) break;
    int ignored = 0;
    while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    child = -1;
    start_errno = e;
    // A script just written by another thread may still be open for writing.
    if (e != ETXTBSY || retry >= kBusyRetries) break;
    sleep_ms(5L * (retry + 1));
  }
  return child;
}

struct SupervisorPipes {
  int control;
  int report;
};

// Only the child holds its pipes now; the supervisor keeps the control
// and report pipes, and /dev/null for its standard streams.
SupervisorPipes keep_only_own_pipes(const SupervisedStart& s, int control_fd, int report_fd) {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    if (s.stderr_fd >= 0) ::dup2(null_fd, 2);
  }
  const int control = ::fcntl(control_fd, F_DUPFD_CLOEXEC, 3);
  const int report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  if (control >= 0 && report >= 0) {
    int lo = control < report ? control : report;
    int hi = control < report ? report : control;
    for (int fd = 3; fd < lo; ++fd) ::close(fd);
    for (int fd = lo + 1; fd < hi; ++fd) ::close(fd);
    close_from(hi + 1);
  }
  return SupervisorPipes{control, report};
}

// Orphans that ended meanwhile are reaped as they come; the child is left
// for its own wait.
void reap_ended_orphans(pid_t child) {
  for (;;) {
    siginfo_t other{};
    if (::waitid(P_ALL, 0, &other, WEXITED | WNOHANG | WNOWAIT) != 0 || other.si_pid == 0 || other.si_pid == child)
      break;
    int status = 0;
    ::waitpid(other.si_pid, &status, WNOHANG);
  }
}

// Returns once the child has ended, left unreaped. A readable control pipe
// (the host asks, or went away) kills the child's group first.
void await_child_end(pid_t child, int control) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  bool killed = false;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child)
      break;
    reap_ended_orphans(child);
    if (killed) {
      // Only the child's end is awaited now; the control pipe stays readable.
      pollfd p{pidfd, POLLIN, 0};
      if (pidfd < 0 || ::poll(&p, 1, 20) < 0) sleep_ms(1);
      continue;
    }
    pollfd p[2] = {{control, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int ready = ::poll(p, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? 1000 : 20);
    if (ready > 0 && p[0].revents != 0) {
      ::kill(-child, SIGKILL);
      killed = true;
    }
  }
}

// Descendants that left the group: each killed child's orphans come here
// next, so rounds go on until no child is left. Then the child's status is
// reported.
[[noreturn]] void sweep_and_report(int report, int status) {
  for (int round = 0; round < kSweepRounds; ++round) {
    const int found = kill_children();
    int reaped = 0;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r <= 0) {
        if (r < 0 && errno == ECHILD && found == 0) {
          write_int(report, status);
          ::_exit(0);
        }
        break;
      }
      ++reaped;
    }
    // Killed processes take a moment to end; wait for them rather than spin.
    if (reaped == 0) sleep_ms(1);
  }
  write_int(report, status);
  ::_exit(0);
}

[[noreturn]] void supervise(const SupervisedStart& s, int control_fd, int report_fd) {
  reset_signals(true);
  // Orphans of the child's subtree come to this process rather than to init
  // or to the host, so they can be killed and reaped here.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::setpgid(0, 0);

  int start_errno = 0;
  const pid_t child = start_child(s, start_errno);
  write_int(report_fd, start_errno);
  if (child < 0) ::_exit(0);

  const SupervisorPipes pipes = keep_only_own_pipes(s, control_fd, report_fd);
  await_child_end(child, pipes.control >= 0 ? pipes.control : control_fd);
  // The leader is not reaped yet, so the group id is still this subtree's.
  ::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  sweep_and_report(pipes.report, status);
}

}  // namespace

std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env_path = ::getenv("PATH");
  std::string_view dirs = env_path != nullptr ? env_path : "/bin:/usr/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += "/";
    candidate += program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool read_report(int fd, int& value) { return read_int(fd, value); }

int start_supervised(const SupervisedStart& start, Supervised& out) {
  int control[2];
  int report[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return errno;
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(control[0]);
    ::close(control[1]);
    return e;
  }
  // No signal handler of the host may run in the copy between fork and the
  // supervisor's own reset of the dispositions.
  sigset_t all;
  sigfillset(&all);
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(control[1]);
    ::close(report[0]);
    supervise(start, control[0], report[1]);
  }
  const int fork_errno = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(control[0]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(control[1]);
    ::close(report[0]);
    return fork_errno;
  }
  out.supervisor = pid;
  out.control_fd = control[1];
  out.report_fd = report[0];
  return 0;
}

}  // namespace kelno::core::proc
