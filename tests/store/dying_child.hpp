#pragma once
// A forked child process that is expected to die, and what it said before
// it did: each line it wrote to its parent (with a write(2) of its own, so
// nothing is left in a buffer when it is killed), and how it ended.
//
// Fork before the parent opens anything the child will open: a child
// inherits its parent's view of the engine's files (which locks it holds)
// but not the locks. The parent may then open what it likes and tell the
// child to go on. One memory is one writer in a process, so a reader that
// is to stay beside a writer of this process is a child too: it waits,
// once it has said so, until the parent lets it end.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace kelno::store::testing {

class DyingChild {
 public:
  struct End {
    bool killed = false;  // by SIGKILL
    int exit_code = -1;   // when it exited instead
    std::vector<std::string> lines;
  };

  // Forks; the child waits for `go`, runs `body` and exits with 3 if it is
  // still alive then (a body that is to live exits on its own).
  explicit DyingChild(const std::function<void(DyingChild&)>& body) {
    if (::pipe(to_parent_) != 0 || ::pipe(to_child_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent_[0]);
      ::close(to_child_[1]);
      char byte = 0;
      if (::read(to_child_[0], &byte, 1) != 1) ::_exit(4);
      body(*this);
      say("survived");
      ::_exit(3);
    }
    ::close(to_parent_[1]);
    ::close(to_child_[0]);
  }
  ~DyingChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  DyingChild(const DyingChild&) = delete;
  DyingChild& operator=(const DyingChild&) = delete;

  bool started() const { return pid_ > 0; }

  // In the child: one line to the parent.
  void say(const std::string& line) const {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(to_parent_[1], text.data() + done, text.size() - done);
      if (n <= 0 && errno != EINTR) return;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  }
  // In the child: returns once the parent has let it end.
  void wait_until_let_end() const {
    char byte = 0;
    for (;;) {
      const ssize_t n = ::read(to_child_[0], &byte, 1);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return;
    }
  }
  // In the child: gives up, saying why.
  [[noreturn]] void fail(const std::string& why) const {
    say("failed: " + why);
    ::_exit(2);
  }

  // In the parent: lets the child start its body.
  void go() {
    const char byte = 1;
    (void)!::write(to_child_[1], &byte, 1);
  }
  // In the parent: the next line the child says; empty once it has ended.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(to_parent_[0], &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  // In the parent: lets the child end (it may be waiting for that).
  void let_end() {
    if (to_child_[1] >= 0) ::close(to_child_[1]);
    to_child_[1] = -1;
  }
  // In the parent: everything the child said until it ended, and how.
  End wait() {
    let_end();
    End end;
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(to_parent_[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(to_parent_[0]);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
      end.lines.push_back(text.substr(from, at - from));
      from = at + 1;
    }
    return end;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int to_parent_[2] = {-1, -1};
  int to_child_[2] = {-1, -1};
};

}  // namespace kelno::store::testing
