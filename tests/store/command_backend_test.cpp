/*
 * Tests the embed and rerank backends that hand their work to an external command, using small
 * shell scripts that record their input, arguments or environment in a temporary directory.
 * CommandEmbed runs its command once at creation to learn the vector width, so a broken embed
 * command is refused there. CommandRerank starts nothing until it is asked for scores, and its
 * failures appear only then. Both expect a JSON array of numbers on standard output, whose parsing
 * is also tested directly. Failures of the process carry STO-E001, unusable commands or replies
 * VAL-E001.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/kelno_error.hpp"
#include "core/process/spawn.hpp"
#include "store/recall/command_embed.hpp"
#include "store/recall/command_line.hpp"
#include "store/recall/command_rerank.hpp"

namespace kelno::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A temp directory holding the scripts under test and what they record.
class ScriptDir {
 public:
  ScriptDir() {
    static int counter = 0;
    // The process id keeps test programs running side by side apart, and the counter separates
    // directories within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("kelno-cmd-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir_);
  }
  // The destructor deletes the directory, so there must be a single owner.
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;
  ~ScriptDir() { std::filesystem::remove_all(dir_); }

  // Writes an executable /bin/sh script; $D in it is this directory.
  std::string script(const std::string& name, const std::string& body) const {
    const auto path = dir_ / name;
    {
      // The inner scope closes the file before the script is used; Linux refuses to execute a file
      // that is still open for writing.
      std::ofstream out(path);
      out << "#!/bin/sh\nD='" << dir_.string() << "'\n" << body << "\n";
    }
    // A newly written file has no execute permission, and the commands start these scripts
    // directly by path.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  // Reads in binary so that recorded bytes compare exactly. A missing file gives an empty string,
  // the same as an empty one; exists tells them apart.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

 private:
  std::filesystem::path dir_;
};

std::string message(const core::KelnoError& e) { return e.to_string(); }

TEST(CommandEmbed, EmptyCommandStartsNothing) {
  // A command of nothing but whitespace has no program word and counts as empty.
  for (const char* cmd : {"", "   ", "\t\n "}) {
    auto e = CommandEmbed::create(cmd, std::nullopt);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code(), "VAL-E001");
    EXPECT_THAT(message(e.error()), HasSubstr("embed command is empty"));
  }
}

TEST(CommandEmbed, ProbeRolesInputAndWidth) {
  ScriptDir d;
  // Records the role and stdin of each call; answers 3 numbers, then 4 once
  // the marker file exists.
  const auto cmd = d.script("embed.sh",
                            "n=$(ls \"$D\" | grep -c '^in\\.')\n"
                            "cat > \"$D/in.$n.$KELNO_EMBED_INPUT\"\n"
                            "if [ -e \"$D/wide\" ]; then echo '[1,2,3,4]'; else echo '[1, 2.5, -3]'; fi");
  // Creation sends the probe text in the document role and takes the width from the reply, here 3.
  // The script counts earlier records before it writes its own, so the probe is in.0 and later
  // calls are in.1, in.2 and so on.
  auto e = CommandEmbed::create("  " + cmd + "  ", std::nullopt);
  ASSERT_TRUE(e.has_value()) << message(e.error());
  auto& embed = **e;
  EXPECT_EQ(embed.dim(), 3u);
  EXPECT_EQ(embed.model(), "command");
  EXPECT_EQ(d.read("in.0.document"), "dimension probe");

  // The explicit length keeps the zero byte in the text; built from the plain literal, the string
  // would stop before it. The command has to receive all seven bytes unchanged.
  const std::string text("caf\xC3\xA9\n\0x", 7);
  auto doc = embed.embed(text);
  ASSERT_TRUE(doc.has_value()) << message(doc.error());
  EXPECT_THAT(*doc, ElementsAre(1.0f, 2.5f, -3.0f));
  EXPECT_EQ(d.read("in.1.document"), text);
  // The second argument selects the query role, which the script sees in KELNO_EMBED_INPUT and
  // puts in the file name.
  ASSERT_TRUE(embed.embed_as("q", true).has_value());
  EXPECT_EQ(d.read("in.2.query"), "q");

  // Serves only as the marker file that embed.sh looks for; it is not run itself.
  d.script("wide", "");
  auto wide = embed.embed("x");
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().code(), "VAL-E001");
  EXPECT_THAT(message(wide.error()), HasSubstr("embed command returned 4 dims, expected 3"));
  // run_as itself does not check the width.
  auto raw = embed.run_as("x", false);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 4u);
}

TEST(CommandEmbed, WordsAreNotShellParsed) {
  ScriptDir d;
  const auto cmd = d.script("args.sh", "printf '%s\\n' \"$@\" > \"$D/args\"; echo '[1]'");
  auto e = CommandEmbed::create(cmd + " --opt \"two words\" $HOME", std::string("m"));
  ASSERT_TRUE(e.has_value()) << message(e.error());
  EXPECT_EQ((*e)->model(), "m");
  // The command is split at whitespace and nothing more: the quotes stay inside their words, "two
  // words" becomes two arguments, and $HOME is not expanded. The probe run wrote this record.
  EXPECT_EQ(d.read("args"), "--opt\n\"two\nwords\"\n$HOME\n");
}

TEST(CommandEmbed, BadOutputsGiveTheJsonMessage) {
  // Among these, "[1e60]" is valid JSON but beyond the range of a float, and the empty output is
  // reported as bad JSON too, not as an empty vector.
  for (const char* out : {"1,2,3", "[1,null]", "[1] extra", "", "[\"a\"]", "{}", "[1e60]"}) {
    ScriptDir d;
    const auto cmd = d.script("bad.sh", std::string("printf '%s' '") + out + "'");
    auto e = CommandEmbed::create(cmd, std::nullopt);
    ASSERT_FALSE(e.has_value()) << out;
    EXPECT_EQ(e.error().code(), "VAL-E001") << out;
    EXPECT_THAT(message(e.error()), HasSubstr("embed command output must be a JSON array of numbers: ")) << out;
  }
  ScriptDir d;
  // An empty array parses correctly but gives no width to work with, so it has a message of its
  // own.
  auto empty = CommandEmbed::create(d.script("empty.sh", "echo '[]'"), std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(message(empty.error()), HasSubstr("embed command returned an empty vector"));
}

// Each number rounds to its nearest float; only one that would round to
// infinity is out of range, so every float, the largest written in its
// shortest form included, reads back.
TEST(CommandOutput, NumbersReadAsTheirNearestFloat) {
  // The largest float is about 3.40282347e38, and values below about 3.40282357e38 still round to
  // it. So 3.4028235e38 is read as the maximum although it lies slightly above, while 3.4028236e38
  // is past the midpoint and refused. 1e-50 is too small for a float and becomes 0.
  const auto read = parse_float_array("[3.4028235e38, -3.4028235e38, 1e-50, 2]");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_THAT(*read, ElementsAre(std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 0.0F, 2.0F));
  for (const char* out : {"[3.4028236e38]", "[1e39]", "[-1e300]"}) {
    const auto refused = parse_float_array(out);
    ASSERT_FALSE(refused.has_value()) << out;
    EXPECT_THAT(refused.error(), StartsWith("number out of range at line 1 column")) << out;
  }
}

TEST(CommandEmbed, FailuresNameOnlyTheProgram) {
  ScriptDir d;
  const auto cmd = d.script("fail.sh", "echo oops >&2; exit 2");
  // Arguments may carry credentials, so the message quotes the program word alone.
  auto e = CommandEmbed::create(cmd + " --secret-arg", std::nullopt);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), "STO-E001");
  EXPECT_THAT(message(e.error()), HasSubstr("embed command '" + cmd + "' exited with exit status: 2"));
  EXPECT_THAT(message(e.error()), Not(HasSubstr("--secret-arg")));
  // Standard error is the host's, not part of the message.
  EXPECT_THAT(message(e.error()), Not(HasSubstr("oops")));

  // A program that cannot be started shares the error code of one that exits with a failure, but
  // the message ends in the system's reason.
  auto missing = CommandEmbed::create("/nonexistent/kelno-embed --x", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "STO-E001");
  EXPECT_THAT(message(missing.error()),
              HasSubstr("embed command '/nonexistent/kelno-embed': No such file or directory"));
}

TEST(CommandEmbed, BatchRunsInOrderAndStopsAtTheFirstFailure) {
  ScriptDir d;
  // Echoes the length of its input as the one number; fails on "bad".
  const auto cmd = d.script("len.sh",
                            "s=$(cat); echo \"$s\" >> \"$D/seen\"\n"
                            "[ \"$s\" = bad ] && exit 1\necho \"[${#s}]\"");
  // The probe text has 15 characters, so the script answers [15] and the width is 1, which the
  // one-number replies below also have.
  auto e = CommandEmbed::create(cmd, std::nullopt);
  ASSERT_TRUE(e.has_value()) << message(e.error());
  std::vector<std::string> none;
  // An empty batch succeeds with an empty result.
  EXPECT_TRUE((*e)->embed_batch(none, false)->empty());
  const std::vector<std::string> texts = {"a", "bbb", "cc"};
  auto ok = (*e)->embed_batch(texts, true);
  ASSERT_TRUE(ok.has_value()) << message(ok.error());
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_THAT((*ok)[0], ElementsAre(1.0f));
  EXPECT_THAT((*ok)[1], ElementsAre(3.0f));
  EXPECT_THAT((*ok)[2], ElementsAre(2.0f));
  // The script records its input before it fails, so "never" would show up in the record if the
  // batch had gone on after "bad".
  const std::vector<std::string> failing = {"x", "bad", "never"};
  EXPECT_FALSE((*e)->embed_batch(failing, false).has_value());
  EXPECT_THAT(d.read("seen"), Not(HasSubstr("never")));
}

TEST(CommandEmbed, SecretVariablesStayOut) {
  ::setenv("KELNO_CMD_TEST_TOKEN", "tok-123", 1);
  core::proc::deny_env_var("KELNO_CMD_TEST_TOKEN");
  ScriptDir d;
  const auto cmd = d.script("env.sh", "env > \"$D/env\"; echo '[0]'");
  ASSERT_TRUE(CommandEmbed::create(cmd, std::nullopt).has_value());
  // Written by the probe run during creation, while the variable was still set in this process.
  const auto env = d.read("env");
  EXPECT_THAT(env, Not(HasSubstr("tok-123")));
  EXPECT_THAT(env, HasSubstr("KELNO_EMBED_INPUT=document\n"));
  // Checked only when the test itself has a PATH to pass on.
  if (::getenv("PATH") != nullptr) {
    EXPECT_THAT(env, HasSubstr("PATH="));
  }
  ::unsetenv("KELNO_CMD_TEST_TOKEN");
}

TEST(CommandRerank, RequestAndScores) {
  ScriptDir d;
  const auto cmd = d.script("rr.sh", "cat > \"$D/req\"; env > \"$D/env\"; echo ' [0.2, 1, -3] '");
  auto r = CommandRerank::create(cmd, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->model(), "command");
  EXPECT_FALSE(d.exists("req"));  // not run at construction
  const std::vector<std::string> docs = {"a", "b \"quoted\"", "c\n"};
  // The reply has spaces around the array, which are accepted, unlike other text after it.
  auto scores = (*r)->rerank("x", docs);
  ASSERT_TRUE(scores.has_value()) << message(scores.error());
  EXPECT_THAT(*scores, ElementsAre(0.2f, 1.0f, -3.0f));
  // Compared as a whole, so the key order, the escaping and the absence of a final newline are all
  // fixed here.
  EXPECT_EQ(d.read("req"), R"({"docs":["a","b \"quoted\"","c\n"],"query":"x"})");
  // The role variable belongs to embedding and is not set for a rerank command.
  EXPECT_THAT(d.read("env"), Not(HasSubstr("KELNO_EMBED_INPUT")));
}

TEST(CommandRerank, Failures) {
  auto empty = CommandRerank::create(" \t ", std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(message(empty.error()), HasSubstr("VAL-E001: validation error: rerank command is empty"));

  const std::vector<std::string> three = {"a", "b", "c"};
  auto missing = CommandRerank::create("/nonexistent/kelno-rerank --flag", std::string("m"));
  // Creation succeeds even though the program does not exist; the first rerank call reports it.
  ASSERT_TRUE(missing.has_value());
  auto m = (*missing)->rerank("q", three);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().code(), "STO-E001");
  EXPECT_THAT(message(m.error()), HasSubstr("rerank command '/nonexistent/kelno-rerank': No such file"));

  struct Case {
    const char* body;
    const char* code;
    const char* text;
  };
  // Three documents need exactly three scores. A command that prints nothing fails as bad JSON and
  // not as a wrong count.
  for (const Case c : {
           Case{"echo '[1, 2]'", "VAL-E001", "rerank command returned 2 scores, expected 3"},
           Case{"echo '[1, \"x\", 2]'", "VAL-E001", "rerank command output must be a JSON array of numbers: "},
           Case{"echo '[1, 2, 3] tail'", "VAL-E001", "rerank command output must be a JSON array of numbers: "},
           Case{"true", "VAL-E001", "rerank command output must be a JSON array of numbers: "},
           Case{"exit 4", "STO-E001", "' exited with exit status: 4"},
       }) {
    ScriptDir d;
    // The script reads its whole input first, so that it does not exit while the request is still
    // being written to it.
    auto r = CommandRerank::create(d.script("rr.sh", std::string("cat >/dev/null; ") + c.body), std::nullopt);
    ASSERT_TRUE(r.has_value());
    auto s = (*r)->rerank("q", three);
    ASSERT_FALSE(s.has_value()) << c.body;
    EXPECT_EQ(s.error().code(), c.code) << c.body;
    EXPECT_THAT(message(s.error()), HasSubstr(c.text)) << c.body;
  }
}

}  // namespace
}  // namespace kelno::store
