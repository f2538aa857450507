// The command analyzer against small shell scripts written by each test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/process/spawn.hpp"
#include "loop/analyzer/command_analyzer.hpp"
#include "loop/fake_substrate.hpp"

namespace kelno::loop {
namespace {

using testing::CtxParts;
using testing::grain;
using testing::hash_of;

// Each test works in its own temporary directory. The scripts live there and also write down there
// what they received, which is how a test sees the other side of the pipe.
class CommandAnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kelno-cmd-analyzer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An executable script `name` in the test directory: it answers the probe
  // with `probe`, and every other request (saved to "request") with
  // `reply` and the exit code.
  std::string script(const std::string& name, const std::string& probe, const std::string& reply, int code = 0) {
    // The probe and reply texts are pasted between single quotes in the shell code, so neither may
    // contain a single quote. The exit code applies to the second branch; a probe ends with status
    // 0 even when the later run is meant to fail.
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "input=$(cat)\n"
        << "case \"$input\" in\n"
        << "  *'\"op\":\"probe\"'*) printf '%s' \"$input\" > '" << dir_ << "/probe'; printf '%s' '" << probe
        << "' ;;\n"
        << "  *) printf '%s' \"$input\" > '" << dir_ << "/request'; printf '%s' '" << reply << "'; exit " << code
        << " ;;\n"
        << "esac\n";
    // Closing flushes the text to disk before the script is run, and the file needs the execute
    // bit, which a stream does not give it.
    out.close();
    chmod(path.c_str(), 0755);
    return path;
  }
  // A file that was never written reads as an empty string, so a request that did not arrive shows
  // up as a failed comparison.
  std::string saved(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST(CommandAnalyzerNames, DerivedFromTheProgramWord) {
  // The last path component counts, with either kind of slash. A repeated suffix goes entirely,
  // but in check.sh.py the .sh uncovered by removing .py stays and its dot becomes an underscore.
  // A two-byte letter gives one underscore, which is dropped at the end of a name: caf and a_b. If
  // nothing is left, the name is "external". The last literal is split because the hex escape
  // would otherwise swallow the b.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/tools/My-Lint.py", "My_Lint"}, {"run.sh.sh", "run"},   {"check.sh.py", "check_sh"},
      {"___", "external"},                  {".sh", "external"},    {"C:\\bin\\scan.py.py", "scan"},
      {"caf\xC3\xA9", "caf"}, {"a\xC3\xA9" "b", "a_b"},
  };
  for (const auto& [program, name] : cases) EXPECT_EQ(external::derived_name(program), name) << program;
}

TEST_F(CommandAnalyzerTest, ProbeGivesTheIdentity) {
  // An answer that is not JSON does not fail the creation; the identity is then derived from the
  // program name.
  const std::string lint = script("My-Lint.py", "not json", "");
  // The extra spaces must survive in the description but leave no empty words in argv.
  const std::string cmd = "  " + lint + "  --strict";
  auto derived = CommandAnalyzer::create(cmd);
  ASSERT_TRUE(derived) << derived.error().to_string();
  const AnalyzerManifest& m = (*derived)->manifest();
  EXPECT_EQ(m.id, "command.My_Lint/1");
  EXPECT_EQ(m.title, "command.My_Lint/1");
  EXPECT_EQ(m.description, "External analyzer: " + cmd);
  EXPECT_EQ(m.trust_class, TrustClass::Command);
  EXPECT_TRUE(m.default_on);
  EXPECT_FALSE(m.auto_apply_eligible);
  EXPECT_TRUE(m.params.empty());
  EXPECT_EQ((*derived)->argv(), (std::vector<std::string>{lint, "--strict"}));
  // The script captures its input with a command substitution, which strips trailing newlines, so
  // this compares the request without them.
  EXPECT_EQ(saved("probe"), R"({"loop_analyzer":1,"op":"probe"})");
  EXPECT_EQ(saved("probe").size(), 32u);

  struct Case {
    std::string probe;
    std::string id;
    std::string title;
  };
  // A blank title falls back to the id, and an id without a version gets /1 after trimming.
  // Trailing text, a repeated key or a null id spoils the whole answer, and the id then comes from
  // the script's file name, probe.
  const Case cases[] = {
      {R"({"id":"acme/2","title":"  "})", "acme/2", "acme/2"},
      {R"({"id":" acme ","title":"Acme","description":"d"})", "acme/1", "Acme"},
      {R"({"id":"acme/2"} trailing)", "command.probe/1", "command.probe/1"},
      {R"({"id":"acme","id":"beta"})", "command.probe/1", "command.probe/1"},
      {R"({"id":null})", "command.probe/1", "command.probe/1"},
  };
  for (const Case& c : cases) {
    auto a = CommandAnalyzer::create(script("probe", c.probe, ""));
    ASSERT_TRUE(a) << c.probe;
    EXPECT_EQ((*a)->manifest().id, c.id) << c.probe;
    EXPECT_EQ((*a)->manifest().title, c.title) << c.probe;
  }
}

// Unlike an answer that cannot be parsed, these end the creation with an error: a blank command, a
// program that does not start, a non-zero exit and output that is not UTF-8.
TEST_F(CommandAnalyzerTest, ProbeFailures) {
  EXPECT_EQ(CommandAnalyzer::create(" \t ").error().to_string(),
            "LOP-E030 analyzer command failed: analyzer_cmd is empty");
  // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
  // check. The rest of the message is left open, as it gives the reason the spawn failed.
  EXPECT_EQ(CommandAnalyzer::create(dir_ + "/missing").error().to_string().rfind(
                "LOP-E030 analyzer command failed: spawn analyzer_cmd \"" + dir_ + "/missing\": ", 0),
            0u);
  const std::string failing = dir_ + "/failing";
  // Written by hand because script() cannot make a probe fail. The temporary stream closes the
  // file at the end of the statement, before chmod.
  std::ofstream(failing) << "#!/bin/sh\nexit 2\n";
  chmod(failing.c_str(), 0755);
  EXPECT_EQ(CommandAnalyzer::create(failing).error().to_string(),
            "LOP-E030 analyzer command failed: analyzer_cmd exited with exit status: 2");
  const std::string binary = dir_ + "/binary";
  // The shell's printf turns the octal escape into the byte 0xFF, which no UTF-8 text contains. It
  // follows the two letters of "ok", hence index 2 in the message.
  std::ofstream(binary) << "#!/bin/sh\nprintf 'ok\\377'\n";
  chmod(binary.c_str(), 0755);
  EXPECT_EQ(CommandAnalyzer::create(binary).error().to_string(),
            "LOP-E030 analyzer command failed: analyzer_cmd stdout not UTF-8: invalid utf-8 sequence of 1 bytes "
            "from index 2");
}

TEST_F(CommandAnalyzerTest, RegisteredSecretsNeverReachTheCommand) {
  // The plain variable is the control: it shows that the environment does reach the command,
  // without which the absence of the secret would prove nothing.
  setenv("KELNO_TEST_ANALYZER_SECRET", "s3cret", 1);
  setenv("KELNO_TEST_ANALYZER_PLAIN", "visible", 1);
  core::proc::deny_env_var("KELNO_TEST_ANALYZER_SECRET");
  const std::string path = dir_ + "/envdump";
  // The script reads its input to the end before dumping the environment, and answers with an
  // empty object so that the creation succeeds.
  std::ofstream(path) << "#!/bin/sh\ncat >/dev/null\nenv > '" << dir_ << "/env'\nprintf '{}'\n";
  chmod(path.c_str(), 0755);
  ASSERT_TRUE(CommandAnalyzer::create(path));
  const std::string env = saved("env");
  EXPECT_NE(env.find("KELNO_TEST_ANALYZER_PLAIN=visible"), std::string::npos);
  EXPECT_EQ(env.find("s3cret"), std::string::npos);
  unsetenv("KELNO_TEST_ANALYZER_SECRET");
  unsetenv("KELNO_TEST_ANALYZER_PLAIN");
}

TEST_F(CommandAnalyzerTest, RequestCarriesAtMostTwoThousandGrains) {
  auto a = CommandAnalyzer::create(script("lint", R"({"id":"lint"})", R"({"findings":[]})"));
  ASSERT_TRUE(a);
  CtxParts parts;
  parts.now_ms = 1234;
  // All 1500 facts go in first, which leaves room for 500 of the 800 observations. The last grain
  // sent, index 1999, is therefore o499.
  for (int i = 0; i < 1500; ++i) parts.substrate.add(grain(std::to_string(i), "fact", "n", i, {{"k", i}}));
  for (int i = 0; i < 800; ++i) parts.substrate.add(grain("o" + std::to_string(i), "observation", "n", i, {}));
  // Must not even be asked for: the reads checked below are facts and observations.
  parts.substrate.add(grain("t", "tool", "n", 1, {}));
  auto drafts = (*a)->analyze(parts.ctx());
  ASSERT_TRUE(drafts) << drafts.error().to_string();
  EXPECT_TRUE(drafts->empty());
  auto request = core::parse_json(saved("request"));
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["grains"].size(), 2000u);
  EXPECT_EQ((*request)["grains"][1999]["hash"], "o499");
  // The watermark was not set, and the key is then left out instead of being sent as null.
  EXPECT_FALSE(request->contains("watermark_ms"));
  std::vector<std::string> reads;
  for (const auto& call : parts.substrate.calls) reads.push_back(call.grain_type);
  EXPECT_EQ(reads, (std::vector<std::string>{"fact", "observation"}));
}

// Compared as text because the key order is part of the layout: the envelope has a fixed order,
// while a grain's own fields are sorted, a before z. The script's reply is empty, which still
// counts as a successful run.
TEST_F(CommandAnalyzerTest, RequestLayout) {
  auto a = CommandAnalyzer::create(script("lint", R"({"id":"lint"})", ""));
  ASSERT_TRUE(a);
  CtxParts parts;
  parts.now_ms = 99;
  parts.watermark_ms = 7;
  GrainRecord g = grain(hash_of('a'), "fact", "n", 5, {{"z", 1}, {"a", "x"}});
  parts.substrate.add(g);
  // The second grain differs in its hash and the two optional keys, which the first one has to
  // omit.
  g.hash = hash_of('b');
  g.valid_to_ms = 6;
  g.superseded_by = hash_of('c');
  parts.substrate.add(g);
  parts.substrate.failing.insert({"observation", "*"});  // skipped silently
  ASSERT_TRUE((*a)->analyze(parts.ctx()));
  EXPECT_EQ(saved("request"),
            R"({"loop_analyzer":1,"op":"analyze","now_ms":99,"watermark_ms":7,"grains":[)"
            R"({"hash":")" + hash_of('a') + R"(","grain_type":"fact","namespace":"n","created_at_ms":5,"fields":{"a":"x","z":1}},)"
            R"({"hash":")" + hash_of('b') + R"(","grain_type":"fact","namespace":"n","created_at_ms":5,"valid_to_ms":6,)"
            R"("superseded_by":")" + hash_of('c') + R"(","fields":{"a":"x","z":1}}]})");
}

TEST_F(CommandAnalyzerTest, FindingsBecomeDrafts) {
  // The three findings give two drafts, since a blank target drops the middle one. Confidence 2 is
  // brought down to 1, importance -1 becomes 0.3, " MED " is trimmed and read without regard to
  // case, and the unknown key is ignored.
  const std::string reply =
      R"({"findings":[{"target":"tool:x","summary":"S","confidence":2,"importance":-1,"severity":" MED ",)"
      R"("evidence":["e1"],"guidance":"  ","extra":1},{"target":" ","summary":"dropped"},)"
      R"({"target":"grain:y","summary":"T","severity":"urgent","guidance":"do it"}]})";
  auto a = CommandAnalyzer::create(script("lint", R"({"id":"lint"})", reply));
  ASSERT_TRUE(a);
  CtxParts parts;
  auto drafts = (*a)->analyze(parts.ctx());
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 2u);
  const RecDraft& first = (*drafts)[0];
  EXPECT_EQ(first.target, "tool:x");
  EXPECT_EQ(first.summary.render(), "S");
  EXPECT_EQ(first.confidence, 1.0);
  EXPECT_EQ(first.importance, 0.3);
  EXPECT_EQ(first.severity, Severity::Medium);
  EXPECT_EQ(first.evidence, (std::vector<std::string>{"e1"}));
  // The blank guidance is treated as absent and leaves no key.
  EXPECT_EQ(std::get<DataProposal>(first.proposal).data, (core::Json{{"source", "command"}}));
  EXPECT_EQ(first.action_kind, ActionKind::Flag);
  const RecDraft& second = (*drafts)[1];
  // Confidence was not given, so 0.5 is the default. The unknown severity "urgent" falls back to
  // Low and does not cost the finding.
  EXPECT_EQ(second.confidence, 0.5);
  EXPECT_EQ(second.severity, Severity::Low);
  EXPECT_EQ(std::get<DataProposal>(second.proposal).data, (core::Json{{"source", "command"}, {"guidance", "do it"}}));
}

TEST_F(CommandAnalyzerTest, UnreadableRepliesYieldNothing) {
  // The last two rows have a usable target and summary, yet a null guidance or a number among the
  // evidence loses the finding. None of the rows is an error, because the command itself exited
  // with 0.
  const char* replies[] = {
      R"({"findings":[]})", "", "[]", R"({"findings":[{"target":"tool:x","summary":"S","guidance":null}]})",
      R"({"findings":[{"target":"tool:x","summary":"S","evidence":[1]}]})",
  };
  for (const char* reply : replies) {
    auto a = CommandAnalyzer::create(script("lint", R"({"id":"lint"})", reply));
    ASSERT_TRUE(a);
    CtxParts parts;
    auto drafts = (*a)->analyze(parts.ctx());
    ASSERT_TRUE(drafts) << reply;
    EXPECT_TRUE(drafts->empty()) << reply;
  }
}

TEST_F(CommandAnalyzerTest, AFailingRunIsTheError) {
  // The reply holds a good finding, so the test shows that a non-zero exit outweighs readable
  // output. The error now names the analyzer's id, which was known from the probe.
  auto a = CommandAnalyzer::create(
      script("lint", R"({"id":"lint"})", R"({"findings":[{"target":"tool:x","summary":"S"}]})", 3));
  ASSERT_TRUE(a);
  CtxParts parts;
  auto drafts = (*a)->analyze(parts.ctx());
  ASSERT_FALSE(drafts);
  EXPECT_EQ(drafts.error().to_string(), "LOP-E030 analyzer lint/1 failed: analyzer_cmd exited with exit status: 3");
}

}  // namespace
}  // namespace kelno::loop
