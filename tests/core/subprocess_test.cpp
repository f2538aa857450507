/*
 * Runs real child processes, with shell scripts in nearly all cases, to pin down how run() passes
 * arguments, input and environment, collects output, enforces deadlines and reports failure. Tests
 * start from captured(), adjust the policy and go through sh(), or call run() directly when a
 * start error is expected. Some tests change this process's environment and its registry of secret
 * names, which later tests in the same process can see. The process checks read /proc and so need
 * Linux.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process/spawn.hpp"

namespace kelno::core::proc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

SpawnPolicy captured(std::uint64_t cap = 1 << 20) {
  return SpawnPolicy{.env = EnvPolicy{EnvPolicy::Deny{}}, .cwd = std::nullopt, .timeout = std::nullopt,
                     .max_output_bytes = cap, .inherit_stderr = false};
}

SpawnOutput sh(const std::string& script, SpawnPolicy policy = captured(),
               std::optional<std::string_view> input = std::nullopt, std::vector<std::string> args = {},
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // With sh -c, the word after the script becomes $0; passing "sh" there makes the caller's first
  // argument $1.
  std::vector<std::string> argv = {"-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = run(Command{"/bin/sh", argv}, input, env, policy);
  // The streamed error() is evaluated only when the expectation fails, so it is not read on a
  // success. After a start error the caller gets an empty SpawnOutput and the test carries on.
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out ? *out : SpawnOutput{};
}

// A killed process whose new parent has not reaped it yet still answers
// kill(pid, 0).
bool dead_but_unreaped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The line reads pid (name) state. The name may itself hold spaces or parentheses, so the search
  // is for the last one, and the state letter sits two characters on. If the process is gone the
  // line is empty and the answer is false.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// -1 marks a child that did not exit normally; it can't clash with an exit code, which is 0 to
// 255.
int exit_code(const SpawnOutput& out) { return WIFEXITED(out.status) ? WEXITSTATUS(out.status) : -1; }

TEST(SubprocessRun, ArgumentsReachTheChildVerbatim) {
  // Nothing between the caller and the child splits, unquotes or expands.
  auto out = sh("printf '%s|' \"$@\"", captured(), std::nullopt, {"a b", "\"q\"", "$HOME", "*", "x;y", ""});
  EXPECT_EQ(out.stdout_bytes, "a b|\"q\"|$HOME|*|x;y||");
  EXPECT_EQ(exit_code(out), 0);
}

TEST(SubprocessRun, MissingProgramIsAStartError) {
  // A path and a bare name searched on PATH must both fail as a start error, not as a run whose
  // child exits with an error code.
  auto out = run(Command{"/nonexistent/kelno-no-such-program", {}}, std::nullopt, {}, captured());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().value(), ENOENT);
  auto on_path = run(Command{"kelno-no-such-program-on-path", {}}, std::nullopt, {}, captured());
  ASSERT_FALSE(on_path.has_value());
  EXPECT_EQ(on_path.error().value(), ENOENT);
}

TEST(SubprocessRun, StandardInputCases) {
  // No input: the null device; empty input: a pipe closed at once.
  EXPECT_EQ(sh("cat; echo end").stdout_bytes, "end\n");
  EXPECT_EQ(sh("cat; echo end", captured(), "").stdout_bytes, "end\n");
  // Bytes arrive as given, NULs and all, with nothing appended.
  const std::string bytes("a\0b\n\xff", 5);
  EXPECT_EQ(sh("cat", captured(), bytes).stdout_bytes, bytes);
  // Much more than a pipe holds, to a child that never reads it.
  const std::string big(8 << 20, 'x');
  // The write meets a pipe with no reader left. The run must neither block on it nor let a SIGPIPE
  // end this process, and must still report the child's own exit.
  auto out = sh("exit 0", captured(), big);
  EXPECT_EQ(exit_code(out), 0);
  EXPECT_FALSE(out.timed_out);
}

TEST(SubprocessRun, OutputIsCappedWithoutBlockingTheChild) {
  constexpr std::uint64_t kCap = 100000;  // larger than a pipe buffer
  struct Case {
    std::uint64_t written;
    bool truncated;
  };
  // Exactly kCap bytes is not truncation. At twice that, the surplus has to be read and dropped:
  // if reading stopped at the cap, the writers would block on a full pipe and the script would not
  // finish.
  for (const Case c : {Case{kCap, false}, Case{2 * kCap, true}, Case{0, false}}) {
    const std::string n = std::to_string(c.written);
    auto out = sh("head -c " + n + " /dev/zero | tr '\\0' a; head -c " + n + " /dev/zero | tr '\\0' b >&2",
                  captured(kCap));
    const auto kept = std::min(c.written, kCap);
    EXPECT_EQ(out.stdout_bytes, std::string(kept, 'a')) << n;
    EXPECT_EQ(out.stderr_bytes, std::string(kept, 'b')) << n;
    EXPECT_EQ(out.stdout_truncated, c.truncated) << n;
    EXPECT_EQ(out.stderr_truncated, c.truncated) << n;
    EXPECT_EQ(exit_code(out), 0);
  }
}

TEST(SubprocessRun, DeadlineKillsTheWholeGroup) {
  const auto dir = std::filesystem::temp_directory_path() / ("kelno-subprocess-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pidfile = (dir / "grandchild").string();
  auto policy = captured();
  policy.timeout = std::chrono::milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  // The background sleep stays in the shell's process group, and $! records its pid before the
  // shell itself starts to wait.
  auto out = sh("sleep 30 & echo $! > \"$1\"; sleep 30", policy, std::nullopt, {pidfile});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.timed_out);
  ASSERT_TRUE(WIFSIGNALED(out.status));
  EXPECT_EQ(WTERMSIG(out.status), SIGKILL);
  // The message names the timeout, although the wait status alone would say signal 9.
  EXPECT_EQ(out.failure("probe"), "probe timed out and was killed");
  // The grandchild held the output pipes: the run could not have ended this
  // soon had it survived.
  EXPECT_LT(took, std::chrono::seconds(10));
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  // kill() with pid 0 addresses the caller's own process group, so an unread pid must stop the
  // test here.
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  // The grandchild's death and reaping happen apart from the run's return, so allow up to 200 * 10
  // ms = 2 seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0 || dead_but_unreaped(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived the deadline";
  std::filesystem::remove_all(dir);
}

// A confined child behaves as a plain one towards its caller: the same
// streams, working directory, wait status and start errors.
TEST(SubprocessConfined, ReportsLikeAPlainRun) {
  for (bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "plain");
    auto policy = captured();
    policy.confine_descendants = confined;
    policy.cwd = "/";
    auto out = sh("read x; echo \"$x-$PWD\"; echo err >&2; exit 3", policy, "hi\n");
    EXPECT_EQ(out.stdout_bytes, "hi-/\n");
    EXPECT_EQ(out.stderr_bytes, "err\n");
    EXPECT_EQ(exit_code(out), 3);
    auto signalled = sh("kill -TERM $$", policy);
    ASSERT_TRUE(WIFSIGNALED(signalled.status));
    EXPECT_EQ(WTERMSIG(signalled.status), SIGTERM);
    for (const char* program : {"/nonexistent/kelno-no-such-program", "kelno-no-such-program-on-path"}) {
      auto missing = run(Command{program, {}}, std::nullopt, {}, policy);
      ASSERT_FALSE(missing.has_value());
      EXPECT_EQ(missing.error().value(), ENOENT);
    }
    // Set only now, so the runs above have no deadline; the policy is built afresh for the next
    // turn.
    policy.timeout = std::chrono::milliseconds(100);
    auto late = sh("sleep 30", policy);
    EXPECT_TRUE(late.timed_out);
    ASSERT_TRUE(WIFSIGNALED(late.status));
    EXPECT_EQ(WTERMSIG(late.status), SIGKILL);
  }
}

// What left the child's group (a new session) ends with it too, at its exit
// and at its deadline.
TEST(SubprocessConfined, NothingTheChildStartedOutlivesIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("kelno-confined-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "at the deadline" : "at exit");
    const auto pidfile = (dir / (late ? "late" : "exit")).string();
    auto policy = captured();
    policy.confine_descendants = true;
    if (late) policy.timeout = std::chrono::milliseconds(300);
    // setsid takes the daemon out of the child's session and group, and exec keeps the pid just
    // written. Its streams go to the null device, so it holds none of the run's pipes. The loop
    // waits for the pid file, so that the child does not end before the daemon exists.
    auto out = sh("setsid sh -c 'echo $$ > \"$1\"; exec sleep 60' sh \"$1\" </dev/null >/dev/null 2>&1 & "
                  "while [ ! -s \"$1\" ]; do sleep 0.01; done; " +
                      std::string(late ? "sleep 30" : "exit 0"),
                  policy, std::nullopt, {pidfile});
    EXPECT_EQ(out.timed_out, late);
    std::ifstream in(pidfile);
    pid_t daemon = 0;
    in >> daemon;
    // Without this stop, a pid of 0 would make the clean-up kill below hit the test's own process
    // group.
    ASSERT_GT(daemon, 0);
    // There is no polling here, unlike in the plain deadline test: the daemon must already be dead
    // when run() returns.
    EXPECT_FALSE(::kill(daemon, 0) == 0 && !dead_but_unreaped(daemon)) << "daemon " << daemon << " outlived the run";
    ::kill(daemon, SIGKILL);
  }
  std::filesystem::remove_all(dir);
}

// An orphan of the child that ends while the child still runs is reaped
// then, not left a zombie until the child ends. The script itself watches
// the orphan and says what became of it.
TEST(SubprocessConfined, OrphansThatEndAreReapedWhileTheChildRuns) {
  const auto dir = std::filesystem::temp_directory_path() / ("kelno-orphan-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto policy = captured();
  policy.confine_descendants = true;
  // The subshell ends at once, so the sleeper is an orphan when it ends.
  auto out = sh("(sh -c 'echo $$ > \"$1\"; sleep 0.1' sh \"$1\" </dev/null >/dev/null 2>&1 &); "
                "while [ ! -s \"$1\" ]; do sleep 0.01; done; pid=$(cat \"$1\"); i=0; "
                "while [ -e /proc/$pid ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; "
                "if [ -e /proc/$pid ]; then echo zombie; else echo reaped; fi",
                policy, std::nullopt, {(dir / "orphan").string()});
  // A zombie keeps its /proc entry, so the script prints "reaped" only once the orphan has been
  // waited for. It looks for at most about 1000 * 0.01 = 10 seconds.
  EXPECT_EQ(out.stdout_bytes, "reaped\n");
  std::filesystem::remove_all(dir);
}

TEST(SubprocessRun, ZeroTimeoutAndFastChildren) {
  auto policy = captured();
  // Zero is a deadline that has already passed; no deadline is spelled nullopt.
  policy.timeout = std::chrono::nanoseconds(0);
  EXPECT_TRUE(sh("sleep 5", policy).timed_out);
  policy.timeout = std::chrono::seconds(30);
  auto quick = sh("echo ok", policy);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.stdout_bytes, "ok\n");
}

TEST(SubprocessRun, LingeringGrandchildDoesNotHoldTheRun) {
  // The child ends at once; what it left behind keeps stdout open.
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits stdout, so waiting for end of file would take 30 seconds.
  auto out = sh("echo hi; sleep 30 &");
  EXPECT_EQ(out.stdout_bytes, "hi\n");
  EXPECT_EQ(exit_code(out), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SubprocessRun, WorkingDirectory) {
  auto policy = captured();
  policy.cwd = "/";
  EXPECT_EQ(sh("pwd", policy).stdout_bytes, "/\n");
  policy.cwd = "/nonexistent-kelno-dir";
  EXPECT_FALSE(run(Command{"/bin/sh", {"-c", "pwd"}}, std::nullopt, {}, policy).has_value());
}

TEST(SubprocessRun, NulInsideAnArgumentIsRefused) {
  // Program arguments are NUL-terminated, so this one would reach the child as just "a".
  auto out = run(Command{"/bin/echo", {std::string("a\0b", 3)}}, std::nullopt, {}, captured());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().value(), EINVAL);
}

TEST(SubprocessEnv, AllowListDenyListAndExtras) {
  ::setenv("KELNO_SPAWN_PLAIN", "plain", 1);
  ::setenv("KELNO_SPAWN_SECRET", "hunter2", 1);
  ::setenv("KELNO_SPAWN_BADUTF8", "\xff\xfe", 1);
  ::unsetenv("KELNO_SPAWN_UNSET");
  // A registered name is withheld even when the allow list below names it.
  deny_env_var("KELNO_SPAWN_SECRET");

  auto policy = captured();
  policy.env = allow_without_secrets({"KELNO_SPAWN_PLAIN", "KELNO_SPAWN_SECRET", "KELNO_SPAWN_BADUTF8",
                                      "KELNO_SPAWN_UNSET"});
  auto allowed = sh("env", policy, std::nullopt, {}, {{"KELNO_SPAWN_EXTRA", "x"}});
  EXPECT_THAT(allowed.stdout_bytes, HasSubstr("KELNO_SPAWN_PLAIN=plain\n"));
  EXPECT_THAT(allowed.stdout_bytes, HasSubstr("KELNO_SPAWN_EXTRA=x\n"));
  EXPECT_THAT(allowed.stdout_bytes, Not(HasSubstr("hunter2")));
  EXPECT_THAT(allowed.stdout_bytes, Not(HasSubstr("KELNO_SPAWN_BADUTF8")));
  EXPECT_THAT(allowed.stdout_bytes, Not(HasSubstr("KELNO_SPAWN_UNSET")));
  // PATH was not listed either: the allow list is added to a minimal set. The guard covers a host
  // that has no PATH.
  if (::getenv("PATH") != nullptr) {
    EXPECT_THAT(allowed.stdout_bytes, HasSubstr("PATH="));
  }
  // Variables the host has but nobody listed stay out.
  ::setenv("KELNO_SPAWN_UNLISTED", "u", 1);
  EXPECT_THAT(sh("env", policy).stdout_bytes, Not(HasSubstr("KELNO_SPAWN_UNLISTED")));

  policy.env = deny_secrets();
  auto denied = sh("env", policy);
  EXPECT_THAT(denied.stdout_bytes, HasSubstr("KELNO_SPAWN_UNLISTED=u\n"));
  EXPECT_THAT(denied.stdout_bytes, Not(HasSubstr("hunter2")));
  // An explicit pair wins over the policy, and a later pair over an earlier.
  auto readded = sh("printf %s \"$KELNO_SPAWN_SECRET\"", policy, std::nullopt, {},
                    {{"KELNO_SPAWN_SECRET", "first"}, {"KELNO_SPAWN_SECRET", "second"}});
  EXPECT_EQ(readded.stdout_bytes, "second");
  // An entry is passed as NAME=value, so a name holding '=' would be read back as A with the value
  // B=x.
  EXPECT_FALSE(run(Command{"/bin/true", {}}, std::nullopt, {{"A=B", "x"}}, policy).has_value());
  ::unsetenv("KELNO_SPAWN_PLAIN");
  ::unsetenv("KELNO_SPAWN_SECRET");
  ::unsetenv("KELNO_SPAWN_BADUTF8");
  ::unsetenv("KELNO_SPAWN_UNLISTED");
}

TEST(SubprocessEnv, LoopbackBypassesAProxyTheChildWouldInherit) {
  const char* proxies[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                           "NO_PROXY", "no_proxy"};
  for (const char* name : proxies) ::unsetenv(name);
  // The form without a colon prints "unset" only for a variable that is absent, so an empty one
  // can be told apart.
  const std::string show = "printf '%s|%s|%s' \"${NO_PROXY-unset}\" \"${no_proxy-unset}\" \"${https_proxy-}\"";
  auto policy = captured();
  policy.env = deny_secrets();
  // No proxy named: the bypass list is not invented.
  EXPECT_EQ(sh(show, policy).stdout_bytes, "unset|unset|");
  struct Case {
    const char* upper;
    const char* lower;
    std::string expected;
  };
  ::setenv("https_proxy", "http://127.0.0.1:9/", 1);
  const std::vector<Case> cases = {
      {nullptr, nullptr, "127.0.0.1,localhost,::1"},
      // Both spellings are merged into one list, items kept once.
      {"corp.example, localhost", "10.0.0.0/8", "corp.example,localhost,10.0.0.0/8,127.0.0.1,::1"},
      {nullptr, "127.0.0.1,,::1", "127.0.0.1,::1,localhost"},
  };
  for (const Case& c : cases) {
    for (const auto& [name, value] : {std::pair{"NO_PROXY", c.upper}, std::pair{"no_proxy", c.lower}}) {
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    EXPECT_EQ(sh(show, policy).stdout_bytes, c.expected + "|" + c.expected + "|http://127.0.0.1:9/");
  }
  // A proxy named only by an extra pair counts too.
  for (const char* name : proxies) ::unsetenv(name);
  EXPECT_EQ(sh(show, policy, std::nullopt, {}, {{"ALL_PROXY", "socks5://127.0.0.1:9"}}).stdout_bytes,
            "127.0.0.1,localhost,::1|127.0.0.1,localhost,::1|");
}

TEST(SubprocessEnv, SecretRegistryIsOrderedAndIgnoresBlanks) {
  // The registry is shared by the whole process and may already hold names, so the count is taken
  // relative to this: two new names, with the duplicate and the blanks ignored.
  const auto before = secret_env_vars();
  deny_env_var("KELNO_REG_B");
  deny_env_var("KELNO_REG_A");
  deny_env_var("KELNO_REG_B");
  deny_env_var("");
  deny_env_var("  \t");
  auto after = secret_env_vars();
  EXPECT_EQ(after.size(), before.size() + 2);
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));
  auto a = std::find(after.begin(), after.end(), "KELNO_REG_A");
  ASSERT_NE(a, after.end());
  ASSERT_NE(a + 1, after.end());
  EXPECT_EQ(*(a + 1), "KELNO_REG_B");
  EXPECT_EQ(EnvPolicy::minimal_allow(), (std::vector<std::string>{"PATH", "HOME", "TMPDIR", "LANG", "LC_ALL", "TZ"}));
}

TEST(SubprocessFailure, Messages) {
  EXPECT_EQ(sh("echo boom >&2; exit 3").failure("cmd"), "cmd exited with exit status: 3: boom");
  auto inherit = captured();
  inherit.inherit_stderr = true;
  auto quiet = sh("echo boom >&2; exit 3", inherit);
  EXPECT_EQ(quiet.failure("cmd"), "cmd exited with exit status: 3");
  EXPECT_TRUE(quiet.stderr_bytes.empty());
  EXPECT_FALSE(quiet.stderr_truncated);
  EXPECT_EQ(sh("echo warn >&2; exit 0").failure("cmd"), std::nullopt);
  EXPECT_EQ(sh("printf '  \\n\\t' >&2; exit 1").failure("cmd"), "cmd exited with exit status: 1");
  // The byte 0xFF is not UTF-8 and becomes U+FFFD. The literal is split because b is a hex digit
  // and would be taken into the escape before it.
  EXPECT_EQ(sh("printf 'a\\377b\\n' >&2; exit 1").failure("cmd"), "cmd exited with exit status: 1: a\xEF\xBF\xBD" "b");
  EXPECT_EQ(sh("kill -TERM $$").failure("cmd").value_or(""), "cmd exited with signal: 15 (SIGTERM)");
}

TEST(SubprocessFailure, StatusWords) {
  EXPECT_EQ(describe_status(0), "exit status: 0");
  EXPECT_EQ(describe_status(SIGKILL), "signal: 9 (SIGKILL)");
  // These are raw wait statuses: the low seven bits hold the signal and 0x80 marks a core dump, so
  // 11 + 128 = 139. A low byte of 0x7f means stopped, with the signal in the byte above.
  EXPECT_EQ(describe_status(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(describe_status((SIGSTOP << 8) | 0x7f), "stopped (not terminated) by signal: 19 (SIGSTOP)");
  EXPECT_EQ(describe_status(0xffff), "continued (WIFCONTINUED)");
}

}  // namespace
}  // namespace kelno::core::proc
