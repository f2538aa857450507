// The child-process runner.
//
// Threads of one run: the owner (the caller), a writer feeding standard
// input, and one reader per captured stream. Every pipe end the parent keeps
// is non-blocking and polled together with a shared wake pipe; the owner
// writes to the wake pipe when it wants the others to stop, which happens
// when the child has ended but something it started still holds a pipe open
// past a short grace period (the readers then keep what they have read).
// The child leads its own process group, so the deadline kill reaches
// whatever it started in that group. A confined child runs under a
// supervisor (supervisor.hpp), which is the process waited for here and
// which kills the child's whole subtree, also what left the group.
#include "core/process/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/process/proxy_bypass.hpp"
#include "core/process/supervisor.hpp"
#include "core/text/unicode.hpp"

extern char** environ;

namespace kelno::core::proc {
namespace {

constexpr std::size_t kChunk = 16384;
// How long the owner waits, once the child has ended, for the pipes to reach
// end of file before it stops the writer and readers.
constexpr auto kDrainGrace = std::chrono::seconds(1);
constexpr int kBusyRetries = 20;
constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kMaxPoll = std::chrono::milliseconds(50);
// Reads a stopped reader still makes to pick up what is already buffered.
constexpr int kFinalReads = 64;
constexpr int kReadsPerPoll = 64;
// A larger pipe lets a child that writes much output run ahead of the reader
// instead of waiting for it every 64 KiB. Kept modest: pipe memory counts
// against a per-user budget shared with the host's other pipes. The kernel
// may refuse; the default pipe then serves.
constexpr int kOutputPipeBytes = 256 << 10;

std::error_code os_error(int e) { return {e, std::generic_category()}; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string_view var_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

void set_var(std::vector<std::string>& vars, std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  auto same = std::find_if(vars.begin(), vars.end(), [&](const std::string& v) { return var_name(v) == name; });
  if (same != vars.end()) {
    *same = std::move(entry);
  } else {
    vars.push_back(std::move(entry));
  }
}

std::expected<std::vector<std::string>, std::error_code> build_env(
    const EnvPolicy& policy, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> vars;
  if (const auto* deny = std::get_if<EnvPolicy::Deny>(&policy.mode)) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (std::find(deny->names.begin(), deny->names.end(), var_name(entry)) != deny->names.end()) continue;
      vars.emplace_back(entry);
    }
  } else {
    for (const auto& name : std::get<EnvPolicy::Allow>(policy.mode).names) {
      if (name.empty() || has_nul(name) || name.find('=') != std::string::npos) continue;
      const char* value = ::getenv(name.c_str());
      if (value == nullptr || !is_valid_utf8(value)) continue;
      set_var(vars, name, value);
    }
  }
  for (const auto& [name, value] : pairs) {
    if (name.empty() || has_nul(name) || name.find('=') != std::string::npos || has_nul(value)) {
      return std::unexpected(os_error(EINVAL));
    }
    set_var(vars, name, value);
  }
  bypass_proxies_for_loopback(vars);
  return vars;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the writer and readers share with the owner.
struct Supervision {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  Pipe wake;

  // Counted under the lock: a pump that already finished decrements it
  // from its own thread while the owner is still starting the next one.
  void starting() {
    std::lock_guard lock(mu);
    ++running;
  }
  void finished() {
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
  }
  void stop_all() {
    const char byte = 1;
    // One byte is enough: nobody reads it, so it stays readable for all.
    while (::write(wake.write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
};

struct Captured {
  std::string bytes;
  bool truncated = false;
};

bool wake_ready(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

void read_stream(Fd fd, std::uint64_t cap, int wake, Captured& out) {
  auto buf = std::make_unique<char[]>(kChunk);
  auto keep = [&](ssize_t n) {
    const auto room = cap - std::min<std::uint64_t>(cap, out.bytes.size());
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(n)));
    out.bytes.append(buf.get(), take);
    if (take < static_cast<std::size_t>(n)) out.truncated = true;
  };
  for (;;) {
    pollfd p[2] = {{fd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (wake_ready(p[1]) && p[0].revents == 0) {
      for (int i = 0; i < kFinalReads; ++i) {
        const ssize_t n = ::read(fd.get(), buf.get(), kChunk);
        if (n <= 0) break;
        keep(n);
      }
      return;
    }
    // Drain what is there before polling again, but return to the poll
    // now and then so a stop request is still seen while data keeps coming.
    for (int i = 0; i < kReadsPerPoll; ++i) {
      const ssize_t n = ::read(fd.get(), buf.get(), kChunk);
      if (n > 0) {
        keep(n);
      } else if (n == 0) {
        return;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN) {
        break;
      } else {
        return;
      }
    }
  }
}

void write_stdin(Fd fd, std::string data, int wake) {
  // A child that leaves without reading makes the next write fail with
  // EPIPE; the signal that goes with it is blocked here and taken back, so
  // it never reaches the host whatever its SIGPIPE disposition.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  std::size_t off = 0;
  while (off < data.size()) {
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wake_ready(p[1])) break;
    const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n >= 0) {
      off += static_cast<std::size_t>(n);
    } else if (errno == EPIPE) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  fd.reset();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int wait_blocking(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return 0;
    if (errno != EINTR) return errno;
  }
}

// The process this runner waits for: the child itself, or the supervisor
// of a confined child, which is told through its control pipe.
struct Waited {
  pid_t pid = 0;
  Fd* control = nullptr;

  void kill_all() const {
    if (control != nullptr && control->get() >= 0) {
      // A byte, then end of file, on the control pipe: the supervisor kills
      // the whole subtree and then ends. The byte counts even while another
      // fork still holds a copy of the write end.
      const char byte = 1;
      // A socket, so that a supervisor already gone raises no SIGPIPE here.
      while (::send(control->get(), &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
      }
      control->reset();
      return;
    }
    // The unreaped leader keeps the group id ours, so this reaches only the
    // child and what it started in its group.
    ::kill(-pid, SIGKILL);
  }
};

void kill_group(const Waited& child, bool& timed_out) {
  child.kill_all();
  timed_out = true;
}

// Waits on a process descriptor, so an exit is seen at once and the kill
// comes at the deadline; -1 when the kernel offers no such descriptor.
int wait_on_pidfd(const Waited& child, std::chrono::steady_clock::time_point deadline, int& status, bool& timed_out) {
  const pid_t pid = child.pid;
  const int raw = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (raw < 0) return -1;
  Fd pidfd(raw);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_group(child, timed_out);
      return wait_blocking(pid, status);
    }
    // Rounded up, so the wake never comes before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{pidfd.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
  }
}

// 0 when the child ended (status filled), else the wait's errno. The
// timeout counts from the spawn, so the time spent starting the pumps is
// part of the child's allowance, not added to it.
int wait_with_deadline(const Waited& child, std::chrono::steady_clock::time_point spawned_at,
                       std::chrono::nanoseconds timeout, int& status, bool& timed_out) {
  const pid_t pid = child.pid;
  const auto room = std::chrono::steady_clock::time_point::max() - spawned_at;
  if (timeout > room) return wait_blocking(pid, status);
  const auto deadline = spawned_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (const int rc = wait_on_pidfd(child, deadline, status, timed_out); rc >= 0) return rc;
  // Without process descriptors: poll with a growing back-off, so the kill
  // comes at most one back-off (50 ms) after the deadline.
  std::chrono::milliseconds interval = kFirstPoll;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_group(child, timed_out);
      return wait_blocking(pid, status);
    }
    std::this_thread::sleep_for(interval);
    interval = std::min(interval * 2, std::chrono::milliseconds(kMaxPoll));
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

int configure(SpawnSetup& setup, const Pipe* in, const Pipe& out, const Pipe* err, const SpawnPolicy& policy) {
  auto* fa = setup.actions();
  int rc = in != nullptr ? posix_spawn_file_actions_adddup2(fa, in->read.get(), 0)
                         : posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, out.write.get(), 1);
  if (rc == 0 && err != nullptr) rc = posix_spawn_file_actions_adddup2(fa, err->write.get(), 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc == 0 && policy.cwd) rc = posix_spawn_file_actions_addchdir_np(fa, policy.cwd->c_str());
  if (rc != 0) return rc;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  auto* attr = setup.attr();
  rc = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr, &none);
  // Dispositions the host set (an ignored SIGPIPE, say) are not the child's.
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &all);
  return rc;
}

// A program, argument or working directory that holds a NUL would be cut
// short by the C calls; an empty program names nothing.
bool malformed(const Command& command, const SpawnPolicy& policy) {
  return command.program.empty() || has_nul(command.program) || (policy.cwd && has_nul(*policy.cwd)) ||
         std::any_of(command.args.begin(), command.args.end(), [](const std::string& a) { return has_nul(a); });
}

// The pipes of one run: standard input when bytes are fed, standard output,
// and standard error unless the child inherits the host's.
struct RunPipes {
  std::optional<Pipe> in;
  Pipe out;
  std::optional<Pipe> err;
};

std::expected<RunPipes, std::error_code> open_pipes(bool feed_stdin, bool capture_stderr) {
  RunPipes pipes;
  if (feed_stdin) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    pipes.in = std::move(*p);
  }
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  pipes.out = std::move(*out);
  ::fcntl(pipes.out.read.get(), F_SETPIPE_SZ, kOutputPipeBytes);
  if (capture_stderr) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    pipes.err = std::move(*p);
  }
  return pipes;
}

// The started child: the process waited for and, for a confined child, the
// control and report pipes of its supervisor.
struct Started {
  pid_t pid = 0;
  Fd control;
  Fd report;
};

// argv and envp point into strings the caller keeps alive.
struct ChildImage {
  const std::string& program;
  const std::vector<char*>& argv;
  const std::vector<char*>& envp;
};

std::expected<Started, std::error_code> start_confined(const ChildImage& image, const RunPipes& pipes,
                                                       const SpawnPolicy& policy) {
  auto path = resolve_program(image.program);
  if (!path) return std::unexpected(os_error(ENOENT));
  SupervisedStart start{std::move(*path),
                        image.argv,
                        image.envp,
                        policy.cwd ? policy.cwd->c_str() : nullptr,
                        pipes.in ? pipes.in->read.get() : -1,
                        pipes.out.write.get(),
                        pipes.err ? pipes.err->write.get() : -1};
  Supervised supervised;
  if (int rc = start_supervised(start, supervised); rc != 0) return std::unexpected(os_error(rc));
  Started started{supervised.supervisor, Fd(supervised.control_fd), Fd(supervised.report_fd)};
  int start_errno = 0;
  if (!read_report(started.report.get(), start_errno)) start_errno = EIO;
  if (start_errno != 0) {
    int ignored = 0;
    wait_blocking(started.pid, ignored);
    return std::unexpected(os_error(start_errno));
  }
  return started;
}

std::expected<Started, std::error_code> spawn_plain(const ChildImage& image, SpawnSetup& setup) {
  Started started;
  for (int retry = 0;; ++retry) {
    const int rc =
        posix_spawnp(&started.pid, image.program.c_str(), setup.actions(), setup.attr(), image.argv.data(),
                     image.envp.data());
    if (rc == 0) return started;
    if (rc != ETXTBSY || retry >= kBusyRetries) return std::unexpected(os_error(rc));
    // A script just written by another thread may still be open for writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(5) * (retry + 1));
  }
}

std::expected<Started, std::error_code> start_child(const ChildImage& image, const RunPipes& pipes,
                                                    const SpawnPolicy& policy) {
  SpawnSetup setup;
  if (int rc = configure(setup, pipes.in ? &*pipes.in : nullptr, pipes.out, pipes.err ? &*pipes.err : nullptr,
                         policy);
      rc != 0) {
    return std::unexpected(os_error(rc));
  }
  if (policy.confine_descendants) return start_confined(image, pipes, policy);
  return spawn_plain(image, setup);
}

// The owner's side of the running child: the writer and reader threads,
// what they capture, and the state they share with the owner.
struct Pumps {
  std::unique_ptr<Supervision> sup = std::make_unique<Supervision>();
  Captured out;
  Captured err;
  std::vector<std::thread> threads;

  void join_all() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // Stops the pumps that still run and joins every one.
  void stop_and_join() {
    sup->stop_all();
    join_all();
  }
};

// Starts the writer (when bytes are fed) and the readers over the parent's
// pipe ends, which they take over. A thread that cannot start is an error;
// the ones started before it are left running for the caller to stop.
std::expected<void, std::error_code> start_pumps(Pumps& pumps, RunPipes& pipes,
                                                 std::optional<std::string_view> stdin_bytes,
                                                 const SpawnPolicy& policy) {
  Supervision* sup = pumps.sup.get();
  const int wake = sup->wake.read.get();
  // Counts the pump before it can run (and finish), so the owner never
  // waits for fewer pumps than run; a thread that cannot start is never
  // counted.
  auto launch = [&](auto body) {
    sup->starting();
    try {
      pumps.threads.emplace_back([sup, body = std::move(body)]() mutable {
        body();
        sup->finished();
      });
    } catch (...) {
      sup->finished();
      throw;
    }
  };
  auto reader = [&](Pipe& pipe, Captured& cap) {
    set_nonblocking(pipe.read.get());
    launch([fd = std::move(pipe.read), max = policy.max_output_bytes, wake, &cap]() mutable {
      read_stream(std::move(fd), max, wake, cap);
    });
  };
  try {
    if (pipes.in) {
      set_nonblocking(pipes.in->write.get());
      std::string data(*stdin_bytes);
      launch([fd = std::move(pipes.in->write), data = std::move(data), wake]() mutable {
        write_stdin(std::move(fd), std::move(data), wake);
      });
    }
    reader(pipes.out, pumps.out);
    if (pipes.err) reader(*pipes.err, pumps.err);
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return {};
}

// Waits for the child (to the deadline, when one is set), then gives the
// pumps the grace period to reach end of file, and collects what they read.
std::expected<SpawnOutput, std::error_code> await_child(const Waited& child,
                                                        std::chrono::steady_clock::time_point spawned_at,
                                                        Started& started, Pumps& pumps, const SpawnPolicy& policy) {
  int status = 0;
  bool timed_out = false;
  const int wait_errno = policy.timeout ? wait_with_deadline(child, spawned_at, *policy.timeout, status, timed_out)
                                        : wait_blocking(child.pid, status);
  if (wait_errno != 0) {
    if (wait_errno != ECHILD) child.kill_all();
    pumps.stop_and_join();
    return std::unexpected(os_error(wait_errno));
  }
  {
    std::unique_lock lock(pumps.sup->mu);
    if (!pumps.sup->cv.wait_for(lock, kDrainGrace, [&] { return pumps.sup->running == 0; })) {
      lock.unlock();
      pumps.sup->stop_all();
    }
  }
  pumps.join_all();
  // A supervisor reports the child's own wait status.
  if (int child_status = 0; policy.confine_descendants && read_report(started.report.get(), child_status))
    status = child_status;
  SpawnOutput result;
  result.status = status;
  result.timed_out = timed_out;
  result.stdout_bytes = std::move(pumps.out.bytes);
  result.stdout_truncated = pumps.out.truncated;
  result.stderr_bytes = std::move(pumps.err.bytes);
  result.stderr_truncated = pumps.err.truncated;
  return result;
}

}  // namespace

std::expected<SpawnOutput, std::error_code> run(Command command, std::optional<std::string_view> stdin_bytes,
                                                const std::vector<std::pair<std::string, std::string>>& env,
                                                const SpawnPolicy& policy) {
  if (malformed(command, policy)) return std::unexpected(os_error(EINVAL));
  auto vars = build_env(policy.env, env);
  if (!vars) return std::unexpected(vars.error());
  std::vector<std::string> argv_strings;
  argv_strings.reserve(command.args.size() + 1);
  argv_strings.push_back(command.program);
  for (auto& a : command.args) argv_strings.push_back(std::move(a));
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(*vars);

  auto pipes = open_pipes(stdin_bytes.has_value(), !policy.inherit_stderr);
  if (!pipes) return std::unexpected(pipes.error());
  Pumps pumps;
  {
    auto w = make_pipe();
    if (!w) return std::unexpected(w.error());
    pumps.sup->wake = std::move(*w);
  }
  const auto spawned_at = std::chrono::steady_clock::now();
  auto started = start_child(ChildImage{argv_strings.front(), argv, envp}, *pipes, policy);
  if (!started) return std::unexpected(started.error());
  const Waited child{started->pid, policy.confine_descendants ? &started->control : nullptr};
  // The child's ends, which the parent must not hold: end of file on a
  // pipe comes only once every writer has closed it.
  if (pipes->in) pipes->in->read.reset();
  pipes->out.write.reset();
  if (pipes->err) pipes->err->write.reset();

  if (auto pumping = start_pumps(pumps, *pipes, stdin_bytes, policy); !pumping) {
    child.kill_all();
    int ignored = 0;
    wait_blocking(child.pid, ignored);
    pumps.stop_and_join();
    return std::unexpected(pumping.error());
  }
  return await_child(child, spawned_at, *started, pumps, policy);
}

}  // namespace kelno::core::proc
