/*
 * Starts real python3 children through run_argv and checks what comes back: the captured bytes,
 * the wait status, and the timed_out and truncated flags. A non-zero exit or a kill at the
 * deadline is data in the output, while a program that cannot start is an error. The tests
 * therefore go through must_run, which expects a value, except the missing-program test, where the
 * error is the expected result.
 */
#include "llm/proc/run_argv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>

#include "core/process/spawn.hpp"

namespace kelno::llm::proc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::vector<std::string> py(std::string code) { return {"python3", "-c", std::move(code)}; }

// The default limit of 20 s turns a stuck child into a failed test instead of a hung suite. The
// streamed error text is evaluated only when the expectation fails, so error() is not touched on a
// good run.
ArgvOutput must_run(const std::vector<std::string>& argv, std::string_view input = {},
                    std::optional<std::chrono::nanoseconds> timeout = 20s) {
  auto out = run_argv(argv, input, timeout);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out ? *out : ArgvOutput{};
}

TEST(RunArgv, InputReachesTheChildAndIsClosedEvenWhenEmpty) {
  // The child reads to end of file, so it would sit there until the timeout if its input were left
  // open. It prints a byte count: "héllo" has five characters, but é takes two bytes in UTF-8,
  // hence 6.
  const auto echo = py("import sys; d = sys.stdin.buffer.read(); sys.stdout.write(str(len(d)) + ':' + d.decode())");
  EXPECT_EQ(must_run(echo, "").stdout_bytes, "0:");
  EXPECT_EQ(must_run(echo, "héllo").stdout_bytes, "6:héllo");
}

TEST(RunArgv, AChildThatNeverReadsItsInputStillSucceeds) {
  // Far more input than a pipe holds: the writer stops quietly when the
  // child leaves.
  const std::string input(4 << 20, 'x');
  auto out = must_run(py("print('ok')"), input);
  EXPECT_EQ(out.stdout_bytes, "ok\n");
  EXPECT_TRUE(out.success());
  EXPECT_FALSE(out.timed_out);
  EXPECT_FALSE(out.truncated);
}

TEST(RunArgv, OutputIsCappedAt64MiBWithoutBlockingTheChild) {
  struct Case {
    std::uint64_t written;
    bool truncated;
  };
  // The second case writes exactly the cap, the largest output that must not be flagged as
  // truncated. Shifting right by 20 gives the number of 1 MiB chunks the child writes, 100 in the
  // first case.
  for (const Case c : {Case{100ULL << 20, true}, Case{kOutputCap, false}}) {
    SCOPED_TRACE(c.written);
    auto out = must_run(py("import sys\nfor _ in range(" + std::to_string(c.written >> 20) +
                           "): sys.stdout.buffer.write(b'y' * (1 << 20))"));
    EXPECT_EQ(out.stdout_bytes.size(), std::min<std::uint64_t>(c.written, kOutputCap));
    EXPECT_EQ(out.truncated, c.truncated);
    // A zero exit proves that the child got rid of all its bytes, so output past the cap was still
    // drained rather than left to fill the pipe.
    EXPECT_TRUE(out.success());
    EXPECT_EQ(out.stdout_bytes.find_first_not_of('y'), std::string::npos);
  }
}

TEST(RunArgv, AFailingExitIsDataNotAnError) {
  auto out = must_run(py("print('partial'); raise SystemExit(3)"));
  EXPECT_FALSE(out.success());
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.stdout_bytes, "partial\n");
  // run_failure gives a message for a run that failed and nullopt for one that succeeded, so a
  // caller can use it as the check itself.
  EXPECT_EQ(run_failure("--analyzer-cmd", out), "--analyzer-cmd exited with exit status: 3");
  EXPECT_EQ(run_failure("--llm-cmd", must_run(py("pass"))), std::nullopt);
}

TEST(RunArgv, AMissingProgramFailsToStart) {
  const std::vector<std::string> argv{"kelno-no-such-program-here"};
  auto out = run_argv(argv, "", 5s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(spawn_failure("--llm-cmd", argv.front(), out.error()),
            "spawn --llm-cmd \"kelno-no-such-program-here\": No such file or directory");
}

TEST(RunArgv, ARegisteredSecretIsWithheldWhileTheRestOfTheEnvironmentPasses) {
  ::setenv("KELNO_TEST_RUN_ARGV_SECRET", "s3cret", 1);
  ::setenv("KELNO_TEST_RUN_ARGV_PLAIN", "visible", 1);
  core::proc::deny_env_var("KELNO_TEST_RUN_ARGV_SECRET");
  const auto names = secret_env_vars();
  EXPECT_NE(std::find(names.begin(), names.end(), "KELNO_TEST_RUN_ARGV_SECRET"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  auto out = must_run(py("import os; print(os.environ.get('KELNO_TEST_RUN_ARGV_SECRET'), "
                         "os.environ.get('KELNO_TEST_RUN_ARGV_PLAIN'), 'PATH' in os.environ)"));
  // Python prints None for a variable that is not set. PATH shows that the inherited environment
  // was filtered, not replaced.
  EXPECT_EQ(out.stdout_bytes, "None visible True\n");
  ::unsetenv("KELNO_TEST_RUN_ARGV_SECRET");
  ::unsetenv("KELNO_TEST_RUN_ARGV_PLAIN");
}

TEST(RunArgv, TheDeadlineKillsTheChildWithSigkill) {
  const auto timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto out = must_run(py("import time; time.sleep(30)"), "", timeout);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.success());
  // This is an ASSERT because WTERMSIG means something only for a child that a signal ended.
  ASSERT_TRUE(WIFSIGNALED(out.status));
  EXPECT_EQ(WTERMSIG(out.status), SIGKILL);
  EXPECT_EQ(run_failure("--llm-cmd", out), "--llm-cmd timed out and was killed");
  EXPECT_GE(elapsed, timeout);
  // One poll back-off (50 ms) after the deadline, plus room for a loaded
  // machine to schedule the spawn and the reap.
  EXPECT_LT(elapsed, timeout + 50ms + 450ms);
}

TEST(RunArgv, ADescendantHoldingTheOutputPipeDoesNotHoldTheRunForever) {
  const auto start = std::chrono::steady_clock::now();
  // The sleep inherits stdout and keeps the pipe open for 8 s after python has exited. A run that
  // waited for end of file would take that long, so the 6 s bound below tells the two apart.
  auto out = must_run(py("import subprocess; subprocess.Popen(['sleep', '8']); print('left')"));
  EXPECT_EQ(out.stdout_bytes, "left\n");
  EXPECT_TRUE(out.success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

}  // namespace
}  // namespace kelno::llm::proc
