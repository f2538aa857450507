/*
 * Runs CommandAnonymize against a real Python child process whose behaviour is picked by a mode
 * word on its command line. Creating a backend already runs the command once with a probe request,
 * and each detect runs it with the text, so a mode can fail at either stage. The early tests look
 * at those two exchanges, the later ones at the child's environment, at installing backends in a
 * store and at recall through a policy. Python 3 must be on the PATH.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/process/spawn.hpp"
#include "gate_fixture.hpp"
#include "store/governance/command_anonymize.hpp"
#include "store/recall/structural.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using core::anon::Detection;
using ::testing::HasSubstr;

// A detector script: the probe reply and the detect reply are chosen by its
// one argument, the mode.
constexpr std::string_view kDetector = R"PY(
import json, os, sys
mode = sys.argv[1]
req = json.load(sys.stdin)
if req["op"] == "probe":
    replies = {
        "kind-llm": '{"kind":"llm"}',
        "id-only": '{"id":"spotter"}',
        "number": '5',
        "odd-types": '{"id":7,"kind":["llm"]}',
        "bad-kind": r'{"kind":"spa\"cy"}',
        "not-json": 'xyz',
        "env": json.dumps({"id": os.environ.get("KELNO_T_SECRET", "-") + "/" + os.environ.get("KELNO_T_OTHER", "-")}),
    }
    print(replies.get(mode, "{}"))
    sys.exit(1 if mode == "probe-exit1" else 0)
text = req["text"].encode()
def at(word):
    i = text.find(word.encode())
    return i, i + len(word.encode())
zs, ze = at("Zed")
acs, ace = at("Acme")
good = []
if zs >= 0:
    good.append({"start": zs, "end": ze, "category": "person", "confidence": 0.75, "extra": 1})
if acs >= 0:
    good.append([acs, ace, "org"])
replies = {
    "good": {"detections": good},
    "none": {"detections": []},
    "missing": {"other": 1},
    "not-list": {"detections": 5},
    "six": {"detections": [[0, 3, "person", 1.0, "d", 7]]},
    "no-category": {"detections": [{"start": 0, "end": 3}]},
}
if mode == "garbage":
    print("not json")
elif mode == "dup":
    print('{"detections":[{"start":0,"start":1,"end":3,"category":"p"}]}')
else:
    print(json.dumps(replies.get(mode, {"detections": []})))
sys.exit(1 if mode == "exit1" else 0)
)PY";

// Owns a temporary directory holding the script. It must outlive the backends made from it,
// because detect starts the script again.
class DetectorScript {
 public:
  DetectorScript() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelno-det-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // constant string.
    dir_ = ::mkdtemp(tmpl.data());
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before Python opens it.
    std::ofstream(dir_ + "/det.py") << kDetector;
  }
  ~DetectorScript() {
    // With an error code remove_all reports failures instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would delete the directory while the original still uses it.
  DetectorScript(const DetectorScript&) = delete;
  DetectorScript& operator=(const DetectorScript&) = delete;

  std::string command(std::string_view mode) const { return "python3 " + dir_ + "/det.py " + std::string(mode); }

  // Gives null after a failed creation, since ASSERT cannot be used in a function that returns a
  // value; a caller must check before dereferencing. Modes that the probe table does not list
  // answer "{}" and pass setup with the default id and kind.
  std::shared_ptr<CommandAnonymize> backend(std::string_view mode) const {
    auto made = CommandAnonymize::create(command(mode));
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    return made ? std::shared_ptr<CommandAnonymize>(std::move(*made)) : nullptr;
  }

 private:
  std::string dir_;
};

std::string failure_of(const core::Result<std::unique_ptr<CommandAnonymize>>& made) {
  // An unexpected success becomes ordinary text, so it shows up as a mismatch and error() is not
  // called on a value.
  return made ? "<ok>" : made.error().to_string();
}

TEST(CommandAnonymize, TheProbeSetsIdAndKindOrRefusesTheBackend) {
  DetectorScript det;
  struct Case {
    std::string mode;
    std::string id;
    std::string kind;
  };
  // What the probe does not declare falls back to the program name as id and "ner" as kind. A
  // reply that is not an object, or fields of the wrong type, count as undeclared; only a kind
  // that is a string but unknown refuses the backend.
  for (const Case& c : {Case{"kind-llm", "python3", "llm"}, Case{"id-only", "spotter", "ner"},
                        Case{"number", "python3", "ner"}, Case{"odd-types", "python3", "ner"}}) {
    auto made = CommandAnonymize::create(det.command(c.mode));
    ASSERT_TRUE(made.has_value()) << c.mode << ": " << made.error().to_string();
    EXPECT_EQ((*made)->id(), c.id) << c.mode;
    EXPECT_EQ((*made)->kind(), c.kind) << c.mode;
  }

  const std::string v = "VAL-E001: validation error: ";
  const std::string s = "STO-E001: storage error: ";
  struct Refusal {
    std::string command;
    std::string expected;
  };
  // In "bad-kind" the decoded value contains a quote, which the message escapes again. The last
  // case fails before any reply, and its expected text stops where the system's own wording
  // begins.
  for (const Refusal& r : {
           Refusal{" \t ", v + "empty anonymizer command"},
           Refusal{det.command("bad-kind"),
                   v + "anonymizer probe declared unknown kind \"spa\\\"cy\" (expected ner or llm)"},
           Refusal{det.command("not-json"),
                   v + "anonymizer probe returned invalid JSON (expected value at line 1 column 1) \u2014 refusing "
                       "the backend at setup rather than failing closed on every covered read"},
           Refusal{det.command("probe-exit1"), s + "anonymizer python3 exited with exit status: 1"},
           Refusal{"kelno-no-such-detector --x", s + "spawn anonymizer kelno-no-such-detector: "},
       }) {
    EXPECT_THAT(failure_of(CommandAnonymize::create(r.command)), ::testing::StartsWith(r.expected)) << r.command;
  }
}

TEST(CommandAnonymize, DetectionsComeBackInReplyOrderWithTheBackendIdAsDefaultDetector) {
  DetectorScript det;
  auto backend = det.backend("good");
  ASSERT_TRUE(backend);
  auto found = backend->detect("Zed met Acme");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  // Offsets are half-open byte ranges: "Zed" is 0 to 3, and "Acme" starts after 3 + 1 + 3 + 1 = 8
  // bytes and ends at 12. The array form without a confidence gets 1.0, and the unknown "extra"
  // key is ignored.
  EXPECT_EQ(*found, (std::vector<Detection>{{0, 3, "person", 0.75F, "python3"}, {8, 12, "org", 1.0F, "python3"}}));
}

TEST(CommandAnonymize, AMalformedOrFailedDetectReplyIsAnError) {
  DetectorScript det;
  const std::string v = "VAL-E001: validation error: anonymizer python3 ";
  struct Case {
    std::string mode;
    std::string expected;
  };
  // A missing list is treated as null. The script prints "dup" as literal text because a Python
  // dict cannot hold a key twice; the reader has to notice the repetition and not let the last
  // value win.
  for (const Case& c : {
           Case{"missing", v + "detections malformed: invalid type: null, expected a sequence"},
           Case{"not-list", v + "detections malformed: invalid type: integer `5`, expected a sequence"},
           Case{"no-category", v + "detections malformed: missing field `category`"},
           Case{"dup", v + "detections malformed: duplicate field `start`"},
           Case{"six", v + "detections malformed: "},
           Case{"garbage", v + "returned invalid JSON: expected ident at line 1 column 2"},
           Case{"exit1", "STO-E001: storage error: anonymizer python3 exited with exit status: 1"},
       }) {
    // Setup succeeds for all of these modes, "exit1" included, because the script applies them
    // only to detect requests.
    auto backend = det.backend(c.mode);
    ASSERT_TRUE(backend) << c.mode;
    auto found = backend->detect("Zed met Acme");
    ASSERT_FALSE(found.has_value()) << c.mode;
    EXPECT_THAT(found.error().to_string(), ::testing::StartsWith(c.expected)) << c.mode;
    // Limited to replies that are valid JSON of the wrong shape; a syntax error, as in "garbage",
    // does keep its line and column.
    if (c.expected.find("malformed") != std::string::npos) {
      EXPECT_THAT(found.error().to_string(), ::testing::Not(HasSubstr(" at line ")))
          << "the reader's message names the value, not its place";
    }
  }
}

TEST(CommandAnonymize, TheChildDoesNotInheritRegisteredSecrets) {
  DetectorScript det;
  core::proc::deny_env_var("KELNO_T_SECRET");
  ::setenv("KELNO_T_SECRET", "hunter2", 1);
  ::setenv("KELNO_T_OTHER", "visible", 1);
  // The probe runs inside this call, so both variables have to be set before it and can be removed
  // right after.
  auto backend = det.backend("env");
  ::unsetenv("KELNO_T_SECRET");
  ::unsetenv("KELNO_T_OTHER");
  ASSERT_TRUE(backend);
  // The script writes "-" for a variable it cannot see. The second half shows that the rest of the
  // environment is still passed on, which an emptied one would not.
  EXPECT_EQ(backend->id(), "-/visible");
}

TEST(CommandAnonymize, BackendsAreInstalledOnePerKind) {
  DetectorScript det;
  testing::TempMemory m;
  // Both this backend and the next have kind "ner", so the later one takes its place; the "llm"
  // backend gets its own entry.
  auto first = det.backend("none");
  auto second = det.backend("id-only");
  auto llm = det.backend("kind-llm");
  set_anonymizer(m.store(), first);
  set_anonymizer(m.store(), second);
  set_anonymizer(m.store(), llm);
  const auto& installed = m.store().anon().detectors;
  ASSERT_EQ(installed.size(), 2U);
  EXPECT_EQ(installed.at("ner"), second);
  EXPECT_EQ(installed.at("llm"), llm);
}

// The store's reads run the command wherever a policy names its kind, and a
// failing command fails the whole read.
TEST(CommandAnonymize, ReadsUseTheInstalledCommandAndFailClosedWithIt) {
  DetectorScript det;
  testing::TempMemory m;
  testing::declare(m.store(), "team", R"({"mode":"egress","detectors":["tier0","ner"]})");
  // Added before any command is installed, so the placeholders seen below come from the read.
  ASSERT_TRUE(add(m.store(), testing::fact("p1", "notes", "Zed met Acme").namespace_("team")));
  auto read = [&]() { return recall(m.store(), "team", "p1", std::nullopt, 10); };

  set_anonymizer(m.store(), det.backend("good"));
  auto ok = read();
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  ASSERT_EQ(ok->size(), 1U);
  EXPECT_EQ(ok->front().get_str("object"), "[PERSON_2] met [ORG_1]");

  // This backend also has kind "ner" and so replaces the working one. The query stays the same,
  // and the error of the command reaches the caller unchanged, with no rows.
  set_anonymizer(m.store(), det.backend("exit1"));
  auto failed = read();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "STO-E001: storage error: anonymizer python3 exited with exit status: 1");
}

}  // namespace
}  // namespace kelno::store
