/*
 * Runs a model program as a child process and checks what is sent to it, what is taken from its
 * output and how each kind of failure is worded. Most tests write a plan of replies for a small
 * Python program, start it through `CommandLlm`, and then read the log the program left to see its
 * input, arguments and environment. `create` already runs the program once for the probe, so a
 * plan needs a `probe` entry there, while tests that call `run` directly need just `default`.
 * Splitting the command line and locating UTF-8 faults are tested without a process.
 */
#include "llm/command/command_llm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/json/json_reader.hpp"
#include "core/process/spawn.hpp"
#include "core/text/hex.hpp"
#include "support/fake_program.hpp"

namespace kelno::llm::command {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// A fake model program and the command line that starts it.
class FakeModel {
 public:
  // The log is created empty up front, so that `runs()` has a file to read even if the program has
  // not been started.
  explicit FakeModel(const core::Json& plan) {
    script_ = dir_.write("fake.py", testing::kFakeModel);
    log_ = dir_.write("log.jsonl", "");
    plan_ = dir_.write("plan.json", plan.dump());
  }
  // The paths are joined by spaces and later split at white space with no quoting, so the
  // temporary directory's path must not contain any.
  std::string command(std::string_view extra = "") const {
    std::string out = "python3 " + script_ + " " + log_ + " " + plan_;
    if (!extra.empty()) out.append(" ").append(extra);
    return out;
  }
  std::vector<std::string> argv() const { return split_command(command()); }
  // One JSON object per run of the program.
  std::vector<core::Json> runs() const {
    // Each record must be a complete JSON value ended by a line break: the parse result is
    // dereferenced unchecked, and the next record is taken to start one past that break.
    std::vector<core::Json> out;
    const std::string text = dir_.read("log.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      out.push_back(*core::parse_json(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string script_;
  std::string log_;
  std::string plan_;
};

// Describes one reply of the fake program: `out` is written to its standard output.
core::Json step(std::string_view out) { return core::Json{{"stdout", out}}; }
core::Json probe_plan(std::string_view probe) { return core::Json::object({{"probe", step(probe)}}); }

// Gives text for success as well, so an unexpected success shows up as a failed comparison with
// "(no error)" instead of reading an error that is not there.
std::string failure(const std::expected<std::unique_ptr<CommandLlm>, LoopError>& r) {
  return r ? std::string("(no error)") : r.error().to_string();
}

TEST(CommandSplit, WordsAreSplitAtWhiteSpaceWithoutQuoting) {
  EXPECT_EQ(split_command("my-llm --model \"two words\""),
            (std::vector<std::string>{"my-llm", "--model", "\"two", "words\""}));
  // The ideographic space U+3000 and the no-break space U+00A0 split words too, though both take
  // several bytes in UTF-8. Leading and trailing white space adds no empty words.
  EXPECT_EQ(split_command("\u3000 a\u00a0\tb \n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_command(" \t ").empty());
}

TEST(CommandLlm, ProbesOnceAndLearnsTheModel) {
  FakeModel fake({{"probe", step(R"({"model":"m1"})")}, {"default", step("{\"results\":[]}\n")}});
  auto llm = CommandLlm::create(fake.command("--model \"two words\""));
  ASSERT_TRUE(llm.has_value()) << llm.error().to_string();
  EXPECT_EQ((*llm)->model(), "m1");

  auto reply = (*llm)->complete(R"({"loop":1,"op":"ground","instructions":"é","claims":[]})");
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  // Returned as written, line break included.
  EXPECT_EQ(*reply, "{\"results\":[]}\n");

  const auto runs = fake.runs();
  // One run for the probe inside `create` and one for `complete`; a third would mean that the
  // model had been probed again.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["stdin"], R"({"loop":1,"op":"probe"})");
  EXPECT_EQ(runs[1]["stdin"], R"({"loop":1,"op":"ground","instructions":"é","claims":[]})");
  // No shell: the quotation marks are part of the words.
  EXPECT_EQ(runs[0]["argv"], (core::Json{"--model", "\"two", "words\""}));
}

TEST(CommandLlm, ModelNameFromTheProbe) {
  // A missing or empty name becomes "unspecified", while spaces inside a name are kept. An array
  // is read by position, so its first element is the model, and a `model` nested in an unknown
  // field does not count.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "unspecified"},
      {R"({"model":""})", "unspecified"},
      {"\n\n{\"model\":\" spaced \"}\n\n", " spaced "},
      {R"(["m2"])", "m2"},
      {R"({"extra":{"model":"no"},"model":"m3"})", "m3"},
  };
  for (const auto& [probe, model] : cases) {
    FakeModel fake(probe_plan(probe));
    auto llm = CommandLlm::create(fake.command());
    ASSERT_TRUE(llm.has_value()) << probe << ": " << llm.error().to_string();
    EXPECT_EQ((*llm)->model(), model) << probe;
  }
}

TEST(CommandLlm, RefusedProbes) {
  // The columns count from 1. In `{"model":"m1"} thanks` the object fills columns 1 to 14 and a
  // space follows, so the first trailing character is at 16. In the repeated field case, column 21
  // is the colon after the second key.
  const std::string prefix = "LOP-E050 LLM backend error: llm_cmd probe did not return JSON with a model: ";
  const std::pair<std::string_view, std::string> cases[] = {
      {"model m1", prefix + "expected value at line 1 column 1"},
      {R"("m1")", prefix + "invalid type: string \"m1\", expected struct ProbeResponse at line 1 column 4"},
      {R"({"model":"m1"} thanks)", prefix + "trailing characters at line 1 column 16"},
      {R"({"model":"a","model":"b"})", prefix + "duplicate field `model` at line 1 column 21"},
  };
  for (const auto& [probe, message] : cases) {
    FakeModel fake(probe_plan(probe));
    EXPECT_EQ(failure(CommandLlm::create(fake.command())), message);
  }
}

TEST(CommandLlm, AnEmptyCommandStartsNothing) {
  // White space alone splits into no words, so it ends in the same error as an empty string,
  // before there is a program to spawn.
  EXPECT_EQ(failure(CommandLlm::create("   \t")), "LOP-E050 LLM backend error: llm_cmd is empty");
  EXPECT_EQ(failure(CommandLlm::create("")), "LOP-E050 LLM backend error: llm_cmd is empty");
}

TEST(CommandLlm, AMissingProgramIsASpawnError) {
  // The error already comes out of `create`, because the probe is what first starts the program.
  EXPECT_EQ(failure(CommandLlm::create("kelno-no-such-model --flag")),
            "LOP-E050 LLM backend error: spawn llm_cmd \"kelno-no-such-model\": No such file or directory");
}

TEST(CommandLlmRun, FailuresOfOneExchange) {
  struct Case {
    std::string_view name;
    core::Json plan;
    std::string detail;
    std::chrono::nanoseconds timeout = 30s;
  };
  // A bad exit discards even a valid reply. In the cut sequence case the text `ok` takes indexes 0
  // and 1, so the fault is at 2. The last row sleeps 30 s against a limit of 1.5 s; the others
  // keep the 30 s default and fail for their own reason.
  const Case cases[] = {
      {"exit 3 after a valid reply", {{"default", {{"stdout", R"({"results":[]})"}, {"exit", 3}}}},
       "llm_cmd exited with exit status: 3"},
      {"killed by a signal", {{"default", {{"stdout", "{}"}, {"signal", 9}}}},
       "llm_cmd exited with signal: 9 (SIGKILL)"},
      {"byte 255", {{"default", {{"stdout_hex", "ff"}}}},
       "llm_cmd stdout not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut sequence", {{"default", {{"stdout", "ok"}, {"stdout_hex", "e282"}}}},
       "llm_cmd stdout not UTF-8: incomplete utf-8 byte sequence from index 2"},
      {"sleeps past the deadline", {{"default", {{"sleep", 30}}}}, "llm_cmd timed out and was killed", 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel fake(c.plan);
    auto r = CommandLlm::run(fake.argv(), R"({"loop":1,"op":"verify"})", c.timeout);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LoopErrorKind::Llm);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
}

TEST(CommandLlmRun, AReplyCutAtTheCapIsAFailure) {
  // Writes 67108865 bytes, one more than the cap of 64 * 1024 * 1024. The words are passed as a
  // vector because the script contains spaces, which a command line would split.
  const std::vector<std::string> argv{"python3", "-c",
                                      "import sys; sys.stdout.buffer.write(b'{' * (64 * 1024 * 1024 + 1))"};
  auto r = CommandLlm::run(argv, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "LOP-E050 LLM backend error: llm_cmd stdout exceeds 67108864 bytes");
}

TEST(CommandLlm, ChildrenInheritNoRegisteredSecret) {
  ::setenv("KELNO_TEST_SECRET", "sk-hidden", 1);
  ::setenv("KELNO_TEST_PLAIN", "shown", 1);
  // The name has to be registered before the child is started, as the probe in `create` is the run
  // being inspected.
  core::proc::deny_env_var("KELNO_TEST_SECRET");
  FakeModel fake(probe_plan("{}"));
  ASSERT_TRUE(CommandLlm::create(fake.command()).has_value());
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0]["secret"].is_null());
  // The plain variable shows that the environment does reach the child, so the null above comes
  // from the registration and not from an empty environment.
  EXPECT_EQ(runs[0]["plain"], "shown");
  ::unsetenv("KELNO_TEST_SECRET");
  ::unsetenv("KELNO_TEST_PLAIN");
}

TEST(Utf8Fault, NamesTheFirstFaultLikeTheStandardDecoder) {
  // The count is the length of the valid beginning before the fault: E2 82 followed by `x` gives
  // 2, but ED A0 gives 1, since A0 may not follow ED. A sequence that is valid up to the end of
  // the input is reported as incomplete instead.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"plain ascii", std::nullopt},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", std::nullopt},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"a\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"ok\xf0\x9f", "incomplete utf-8 byte sequence from index 2"},
  };
  // The bytes are printed in hex because many of these inputs are not valid UTF-8.
  for (const auto& [bytes, want] : cases) EXPECT_EQ(utf8_fault(bytes), want) << core::lower_hex(bytes);
}

}  // namespace
}  // namespace kelno::llm::command
