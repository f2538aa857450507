/*
 * Checks the executor that runs modules named by their SHA-256: pinning, the on-disk cache, the
 * choice between native and sandboxed runs, and how a child's result is reported. A call passes
 * through these in order: the pin is checked, the bytes are verified and written to the cache, the
 * runtime is chosen, and a child process gets the input on stdin and answers with JSON on stdout.
 * Real shell scripts serve as modules and as the sandbox, and the sandbox script writes down what
 * it was given. Each fixture test works in its own temporary directory, so the cache starts out
 * missing.
 */
#include "run/executor/code_executor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/crypto/sha256.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/hex.hpp"
#include "run/executor/command_executor.hpp"
#include "run/executor/fake_broker.hpp"
#include "run/executor/module_cache.hpp"

namespace kelno::run::executor {
namespace {

using core::Json;
using run_core::FailCause;
namespace fs = std::filesystem;

// Limits as a definition carries them: parsed from text.
Json parsed(std::string_view text) { return core::parse_json(text).value(); }

// Lower-case hex is the form used both in a module's address and as its file name in the cache.
std::string hex_of(std::string_view bytes) { return core::lower_hex(core::sha256(bytes)); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view text, fs::perms perms = fs::perms::owner_all) {
  // The temporary stream closes the file at the end of this statement, before its mode is changed
  // or anything runs it. The default mode includes the execute bit that scripts need.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Success is turned into "<ok>", so one string comparison covers both outcomes and a failing check
// prints the detail.
std::string code_detail_of(const ExecResult& r) {
  const auto* f = std::get_if<ExecResult::Failed>(&r.value);
  return f ? f->detail : "<ok>";
}

class CodeExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kelno-code-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The path is only named here, not created. Tests rely on that to tell whether the executor
    // has touched the disk, and the executor has to make both levels itself.
    cache_ = root_ / "cache" / "modules";
    // The inner tool prints a quoted string, which is valid JSON, so its result can be told apart
    // from any module's output.
    inner_ = std::make_shared<CommandExecutor>(CommandExecutor::Config{"printf '\"plain\"'", {}, {}, {}});
  }
  void TearDown() override {
    // Passing an error code keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A module and its address.
  PreparedCode module(std::string_view script, std::optional<std::string> runtime = std::nullopt) {
    PreparedCode code;
    code.executor_uri = "cas://sha256:" + hex_of(script);
    code.module = bytes_of(script);
    code.runtime = std::move(runtime);
    return code;
  }

  // A sandbox program that records its arguments, environment and input
  // beside itself, then answers.
  std::string fake_sandbox() {
    const fs::path script = root_ / "sbx";
    const std::string log = (root_ / "sbx").string();
    // The argument log is emptied at the start of each run, so it describes only the latest call.
    // Arguments are stored one per line, which keeps an argument containing spaces whole. Reading
    // stdin to its end both records the input and lets the writer finish.
    write_file(script, "#!/bin/sh\n: > '" + log + ".args'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log +
                           ".args'; done\n/usr/bin/env | LC_ALL=C sort > '" + log + ".env'\ncat > '" + log +
                           ".stdin'\nprintf '{\"sandboxed\":true}'\n");
    return script.string();
  }
  std::vector<std::string> sandbox_args() { return lines_of(root_ / "sbx.args"); }
  std::vector<std::string> sandbox_env_names() {
    std::vector<std::string> names;
    // Only the part before the first '=' is kept, so values play no role in the comparison.
    for (const auto& line : lines_of(root_ / "sbx.env")) names.push_back(line.substr(0, line.find('=')));
    return names;
  }

  fs::path root_;
  fs::path cache_;
  std::shared_ptr<const HostToolExecutor> inner_;
};

// The input is pasted in as raw JSON, not as a quoted string, so {"a":1} comes back as an object.
// The address comes from the environment, which shows that the variable reaches the module.
const std::string kEcho = "#!/bin/sh\nprintf '{\"uri\":\"%s\",\"in\":%s}' \"$KELNO_EXECUTOR_URI\" \"$(cat)\"\n";

TEST(ModuleDigest, Table) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"cas://sha256:ABCD", "abcd"},
      {"cas://sha256:abcd", "abcd"},
      {"CAS://SHA256:AbCd", "cas://sha256:abcd"},
      {"cas://sha256:", ""},
      {"cas://sha256", "cas://sha256"},
      {"ÄBC", "Äbc"},
  };
  for (const auto& [uri, digest] : cases) EXPECT_EQ(module_digest(uri), digest) << uri;
}

TEST_F(CodeExecutorTest, PinsMatchByDigest) {
  CodeExecutor e(inner_);
  e.cache_dir(cache_);
  e.allow("cas://sha256:ABC").allow("CAS://SHA256:DEF");
  EXPECT_TRUE(e.code_allowed("", "cas://sha256:abc"));
  EXPECT_TRUE(e.code_allowed("", "abc"));  // a pin may be bare
  EXPECT_FALSE(e.code_allowed("", "cas://sha256:def"));
  EXPECT_TRUE(e.code_allowed("", "CAS://SHA256:def"));
}

TEST_F(CodeExecutorTest, UnpinnedIsRefusedBeforeAnyWrite) {
  const PreparedCode code = module(kEcho);
  CodeExecutor e(inner_);
  e.cache_dir(cache_);
  EXPECT_EQ(code_detail_of(e.execute_code("t", "h", code, Json::object(), "k")),
            code.executor_uri + " is not pinned by this host");
  // The missing directory shows that the pin is checked before the cache is created or any byte is
  // written.
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(CodeExecutorTest, NativeModuleRunsFromTheCacheAndIsReused) {
  const PreparedCode code = module(kEcho);
  CodeExecutor e(inner_);
  e.cache_dir(cache_);
  e.allow(code.executor_uri);
  // The module echoes its input and address, so this value proves both that the right bytes ran
  // and that the input arrived.
  const Json expected{{"in", {{"a", 1}}}, {"uri", code.executor_uri}};
  EXPECT_EQ(e.execute_code("t", "h", code, Json{{"a", 1}}, "k"), ExecResult(ExecResult::Ok{expected}));

  const fs::path file = cache_ / hex_of(kEcho);
  struct stat dir_st {}, first {};
  ASSERT_EQ(::stat(cache_.c_str(), &dir_st), 0);
  // Both the directory and the module file must be open to the owner alone, whatever umask the
  // test runs under.
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_), fs::directory_iterator()), 1);  // no temporary left

  // Reuse writes nothing: same inode, same modification time.
  EXPECT_EQ(e.execute_code("t", "h", code, Json{{"a", 1}}, "k"), ExecResult(ExecResult::Ok{expected}));
  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  // An equal inode rules out replacement by a new file, and equal times down to the nanosecond
  // rule out rewriting in place.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  // A tampered file is written again before the module runs.
  write_file(file, "#!/bin/sh\nprintf '\"tampered\"'\n");
  // A file already in the cache is not taken at its name: its content is compared with the module
  // again on each call. The output and the file must both be back to the original.
  EXPECT_EQ(e.execute_code("t", "h", code, Json{{"a", 1}}, "k"), ExecResult(ExecResult::Ok{expected}));
  EXPECT_EQ(read_file(file), kEcho);
}

TEST_F(CodeExecutorTest, CacheMustBePrivateAndModulesMustMatchTheirDigest) {
  PreparedCode code = module(kEcho);
  CodeExecutor e(inner_);
  e.cache_dir(cache_);
  e.allow(code.executor_uri);
  const std::string digest = hex_of(kEcho);

  // The address stays pinned and only the bytes change, so the pin check passes and the digest
  // check has to catch it.
  PreparedCode wrong = code;
  wrong.module = bytes_of("#!/bin/sh\nprintf 1\n");
  EXPECT_EQ(code_detail_of(e.execute_code("t", "h", wrong, Json::object(), "k")),
            "could not materialize " + code.executor_uri + ": module bytes do not hash to " + digest);
  // The bytes are hashed before the cache directory is made, so a mismatch leaves nothing behind.
  EXPECT_FALSE(fs::exists(cache_));

  const std::string not_private =
      "could not materialize " + code.executor_uri + ": cache directory " + cache_.string() + " is not private to this user";
  // Three kinds of directory give the same message: one that others can enter, a symbolic link,
  // and one owned by another user.
  fs::create_directories(cache_);
  fs::permissions(cache_, fs::perms::all);
  EXPECT_EQ(code_detail_of(e.execute_code("t", "h", code, Json::object(), "k")), not_private);
  EXPECT_FALSE(fs::exists(cache_ / digest));

  // This removes only an empty directory, which it is because the refused call wrote nothing.
  fs::remove(cache_);
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  // The target itself has mode 0700 and the right owner, so the refusal is due to the link and not
  // to what it points to.
  fs::create_directory_symlink(elsewhere, cache_);
  EXPECT_EQ(code_detail_of(e.execute_code("t", "h", code, Json::object(), "k")), not_private);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Only root may give a directory away, so the ownership case is skipped for other users.
  if (::geteuid() == 0) {
    // Removing the link leaves its target alone; a real directory then takes its place.
    fs::remove(cache_);
    fs::create_directory(cache_);
    fs::permissions(cache_, fs::perms::owner_all);
    ASSERT_EQ(::chown(cache_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(code_detail_of(e.execute_code("t", "h", code, Json::object(), "k")), not_private);
  }
}

TEST_F(CodeExecutorTest, NativeAndSandboxedEnvironments) {
  ::setenv("KELNO_CX_PLAIN", "plain", 1);
  ::setenv("KELNO_CX_SECRET", "secret", 1);
  // The name is put on a deny list for child processes. The variable remains set in this process,
  // so the test can show that it is held back from the child and not merely missing.
  core::proc::deny_env_var("KELNO_CX_SECRET");
  // The ${NAME-unset} form prints "unset" only when the variable does not exist, so an empty value
  // would look different.
  const std::string script =
      "#!/bin/sh\nprintf '{\"plain\":\"%s\",\"secret\":\"%s\",\"tool\":\"%s\"}' \"${KELNO_CX_PLAIN-unset}\" "
      "\"${KELNO_CX_SECRET-unset}\" \"$KELNO_TOOL_NAME\"\n";
  const PreparedCode native = module(script, "native");
  auto broker = std::make_shared<testing::FakeBroker>();
  broker->tokens["t"] = "tok";
  CodeExecutor e(inner_);
  e.cache_dir(cache_);
  e.allow(native.executor_uri).sandbox_cmd(fake_sandbox()).broker(EgressHandle(broker));
  // With no policy set, a native module inherits the host's environment minus the denied names.
  EXPECT_EQ(e.execute_code("t", "h", native, Json::object(), "k"),
            ExecResult(ExecResult::Ok{Json{{"plain", "plain"}, {"secret", "unset"}, {"tool", "t"}}}));

  PreparedCode sandboxed = module(script, "wasm32-kelno");
  sandboxed.capabilities = parsed(R"([{"blob":{"read":true}}])");
  e.allow(sandboxed.executor_uri);
  // The answer is the sandbox program's own, which shows that the module was handed over and not
  // run directly.
  EXPECT_EQ(e.execute_code("t", "h", sandboxed, Json{{"x", 1}}, "idem"),
            ExecResult(ExecResult::Ok{Json{{"sandboxed", true}}}));
  EXPECT_EQ(read_file(root_ / "sbx.stdin"), R"({"x":1})");
  // The declared blob capability adds no switch here, because the runtime is the pure one.
  EXPECT_EQ(sandbox_args(), (std::vector<std::string>{"--module", (cache_ / hex_of(script)).string()}));
  // The comparison runs one way: each recorded name must be listed, but a listed name may be
  // absent. KELNO_CX_PLAIN is not in the list, so inheriting the host's environment would fail the
  // loop.
  std::vector<std::string> allowed = {"HOME",          "KELNO_EGRESS_TOKEN",    "KELNO_EGRESS_URL",
                                      "KELNO_EXECUTOR_URI", "KELNO_IDEMPOTENCY_KEY", "KELNO_TOOL_HASH",
                                      "KELNO_TOOL_NAME", "LANG",                 "LC_ALL",
                                      "PATH",          "TMPDIR",                "TZ"};
  // PWD is the recording shell's own.
  for (const auto& name : sandbox_env_names())
    if (name != "PWD") {
      EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), name) != allowed.end()) << name;
    }
  EXPECT_TRUE(broker->declared.empty());  // a pure module registers nothing

  // A host policy for native modules replaces the inherited environment.
  e.with_env_policy(core::proc::EnvPolicy{core::proc::EnvPolicy::Allow{{"PATH"}}});
  // Only PATH passes the policy, so the plain variable is gone. The tool name still arrives
  // because the executor adds its own variables on top of what is inherited.
  EXPECT_EQ(e.execute_code("t", "h", native, Json::object(), "k"),
            ExecResult(ExecResult::Ok{Json{{"plain", "unset"}, {"secret", "unset"}, {"tool", "t"}}}));
}

TEST_F(CodeExecutorTest, SandboxCommandLine) {
  auto broker = std::make_shared<testing::FakeBroker>();
  // No token is set for tool t itself, so the default token is what lets the module be registered.
  broker->default_token = "tok";
  CodeExecutor e(inner_);
  e.cache_dir(cache_);
  // Blanks and tabs around the extra argument are dropped, and --strict must come before the
  // switches the executor adds.
  e.sandbox_cmd(fake_sandbox() + " \t--strict ").broker(EgressHandle(broker));
  PreparedCode io = module("io module", "wasm32-kelno-io");
  // The keys are deliberately out of order: the switches below follow a fixed order of their own,
  // not the order in the JSON.
  io.runtime_limits = parsed(R"({"max_blob_bytes":7,"fuel":1000000,"max_pages":16,"max_response_bytes":9})");
  io.capabilities = parsed(R"([{"blob":{"read":true}}])");
  e.allow(io.executor_uri);
  const std::string path = (cache_ / hex_of("io module")).string();
  ASSERT_EQ(code_detail_of(e.execute_code("t", "h", io, Json::object(), "k")), "<ok>");
  EXPECT_EQ(sandbox_args(), (std::vector<std::string>{"--strict", "--module", path, "--fuel", "1000000", "--max-pages",
                                                     "16", "--max-response-bytes", "9", "--max-blob-bytes", "7",
                                                     "--allow-fetch", "--allow-blob"}));
  ASSERT_EQ(broker->declared.size(), 1u);
  EXPECT_EQ(broker->declared[0].caller, "t");
  // The fields are response bytes, request bytes and calls. Only the first was declared, as 9; the
  // others take the defaults 1 MiB and 64.
  EXPECT_EQ(broker->declared[0].limits, (TransferLimits{9, 1048576, 64}));

  // Junk limits are skipped without a message; no blob switch without the
  // declaration; a pure module never gets the io switches.
  io.runtime_limits = parsed(R"({"fuel":-5,"max_pages":1.5,"max_blob_bytes":"7","max_response_bytes":null})");
  io.capabilities = std::nullopt;
  ASSERT_TRUE(e.execute_code("t", "h", io, Json::object(), "k").ok());
  // A negative number, a fraction, a string and null each drop their own switch, while the module
  // still runs. Fetch belongs to the io runtime itself, whereas blob access also needs the
  // declaration.
  EXPECT_EQ(sandbox_args(), (std::vector<std::string>{"--strict", "--module", path, "--allow-fetch"}));
  PreparedCode pure = io;
  pure.runtime = "wasm32-kelno";
  pure.capabilities = parsed(R"([{"blob":{"read":true}}])");
  ASSERT_TRUE(e.execute_code("t", "h", pure, Json::object(), "k").ok());
  EXPECT_EQ(sandbox_args(), (std::vector<std::string>{"--strict", "--module", path}));
}

TEST_F(CodeExecutorTest, SandboxCommandSplittingAndRuntimes) {
  CodeExecutor e(inner_);
  e.cache_dir(cache_);
  EXPECT_FALSE(e.runtime_supported("wasm32-kelno"));
  e.sandbox_cmd("sbx  --strict\t-v");
  EXPECT_EQ(e.sandbox_command(), (std::vector<std::string>{"sbx", "--strict", "-v"}));
  e.sandbox_cmd("  ");
  // A blank command does not clear the setting; the earlier one stays in force.
  EXPECT_EQ(e.sandbox_command(), (std::vector<std::string>{"sbx", "--strict", "-v"}));
  e.sandbox_cmd("a\u3000b");  // an ideographic space splits too
  EXPECT_EQ(e.sandbox_command(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(e.runtime_supported("wasm32-kelno"));
  EXPECT_TRUE(e.runtime_supported("wasm32-kelno-io"));
  // This answers only for sandbox runtimes. Native modules run without a sandbox, so "native" is
  // not among them, and names are compared by exact case.
  EXPECT_FALSE(e.runtime_supported("native"));
  EXPECT_FALSE(e.runtime_supported("Wasm32-kelno"));
}

TEST_F(CodeExecutorTest, UndispatchableRuntimeIsMaterializedThenRefused) {
  CodeExecutor e(inner_);
  e.cache_dir(cache_);
  const PreparedCode wasm = module("wasm", "wasm32-kelno");
  e.allow(wasm.executor_uri);
  EXPECT_EQ(code_detail_of(e.execute_code("t", "h", wasm, Json::object(), "k")),
            wasm.executor_uri +
                " declares runtime \"wasm32-kelno\", which this host cannot dispatch — configure sandbox_cmd");
  // The module is already in the cache when the runtime is refused, so the file exists although
  // nothing ran.
  EXPECT_TRUE(fs::exists(cache_ / hex_of("wasm")));
  e.sandbox_cmd(fake_sandbox());
  const PreparedCode other = module("other", "wasm64");
  e.allow(other.executor_uri);
  // A configured sandbox does not help a runtime name the executor does not know, and the message
  // is the same.
  EXPECT_EQ(code_detail_of(e.execute_code("t", "h", other, Json::object(), "k")),
            other.executor_uri + " declares runtime \"wasm64\", which this host cannot dispatch — configure sandbox_cmd");
}

TEST(RegisterCapability, RefusalsAndLimits) {
  PreparedCode code;
  code.executor_uri = "cas://sha256:ab";
  code.runtime = "wasm32-kelno-io";
  // The function returns a message on refusal and nothing on success. Without a broker it refuses
  // at once, since an io module could not reach anything.
  EXPECT_EQ(CodeExecutor::register_capability(std::nullopt, "t", code),
            "cas://sha256:ab declares runtime \"wasm32-kelno-io\" but this host configured no credential broker — a "
            "capability module needs allow_hosts/credentials/tool_egress");
  auto broker = std::make_shared<testing::FakeBroker>();
  // Only t has a token and there is no default, so a call for u is refused.
  broker->tokens["t"] = "tok";
  const std::optional<EgressHandle> handle = EgressHandle(broker);
  EXPECT_EQ(CodeExecutor::register_capability(handle, "u", code),
            "cas://sha256:ab declares capabilities but the host granted tool 'u' no egress — add tool_egress "
            "'u:<credentials>:<methods>' (both may be empty for a module that only reads blobs)");
  code.capabilities = parsed(R"([{"smtp":{}}])");
  const auto malformed = CodeExecutor::register_capability(handle, "t", code);
  ASSERT_TRUE(malformed.has_value());
  EXPECT_TRUE(malformed->starts_with("cas://sha256:ab declares malformed capabilities: ")) << *malformed;
  code.capabilities = std::nullopt;

  const std::string ceiling_tail =
      ". Declare 1..=33554432 bytes (32 MiB), or omit it for the 1048576-byte (1 MiB) default";
  code.runtime_limits = parsed(R"({"max_response_bytes":0})");
  EXPECT_EQ(CodeExecutor::register_capability(handle, "t", code),
            "RUN-E028: node 't' declares an invalid transfer ceiling: runtime_limits.max_response_bytes is 0 — a "
            "transfer ceiling of zero bytes admits nothing; omit it for the 1048576-byte default" + ceiling_tail);
  // One byte above the 33554432 limit is an error. The exact limit is accepted in the table
  // further down.
  code.runtime_limits = parsed(R"({"max_request_bytes":33554433})");
  EXPECT_EQ(CodeExecutor::register_capability(handle, "t", code),
            "RUN-E028: node 't' declares an invalid transfer ceiling: runtime_limits.max_request_bytes is 33554433, "
            "above the 33554432-byte (32 MiB) hard maximum for one brokered transfer — refused rather than clamped" +
                ceiling_tail);
  // None of the refused calls above reached the broker, so registration happens only after all
  // checks have passed.
  EXPECT_TRUE(broker->declared.empty());

  struct Case {
    Json limits;
    TransferLimits expected;
  };
  // Byte ceilings are refused when too large, but the call count is capped instead: 10000000000
  // becomes 4294967295, the largest 32-bit value. A string or null counts as not declared and
  // gives the default.
  const std::vector<Case> cases = {
      {parsed(R"({"max_request_bytes":33554432})"), {1048576, 33554432, 64}},
      {parsed(R"({"max_calls":10000000000})"), {1048576, 1048576, 4294967295u}},
      {parsed(R"({"max_calls":"5"})"), {1048576, 1048576, 64}},
      {parsed(R"({"max_calls":3,"max_response_bytes":null})"), {1048576, 1048576, 3}},
  };
  for (const auto& c : cases) {
    code.runtime_limits = c.limits;
    EXPECT_EQ(CodeExecutor::register_capability(handle, "t", code), std::nullopt) << c.limits.dump();
    // Each success appends one entry, so the last entry belongs to the row just run.
    EXPECT_EQ(broker->declared.back().limits, c.expected) << c.limits.dump();
  }
}

TEST_F(CodeExecutorTest, OutcomesOfTheChild) {
  CodeExecutor e(inner_);
  e.cache_dir(cache_);
  // One second keeps the timeout row short, although its script would sleep for thirty.
  e.timeout(std::chrono::seconds(1));
  struct Case {
    std::string script;
    FailCause cause;
    std::string detail_prefix;
  };
  // Exit status 0 without output is still a failure, because the answer must be JSON. On a
  // non-zero exit the trimmed stderr text becomes the detail. The last script prints valid JSON
  // and then sleeps; output written before the deadline does not save it.
  const std::vector<Case> cases = {
      {"#!/bin/sh\nexit 0\n", FailCause::ExecutorError, "executor output is not JSON: EOF while parsing a value"},
      {"#!/bin/sh\necho ' bad ' >&2\nexit 4\n", FailCause::ExecutorError, "executor exited with exit status: 4: bad"},
      {"#!/bin/sh\nprintf '{}'\nsleep 30\n", FailCause::Timeout, "executor cas://sha256:"},
  };
  for (const auto& c : cases) {
    const PreparedCode code = module(c.script);
    e.allow(code.executor_uri);
    const ExecResult r = e.execute_code("t", "h", code, Json::object(), "k");
    ASSERT_FALSE(r.ok()) << c.script;
    EXPECT_EQ(std::get<ExecResult::Failed>(r.value).cause, c.cause) << c.script;
    EXPECT_TRUE(code_detail_of(r).starts_with(c.detail_prefix)) << code_detail_of(r);
    if (c.cause == FailCause::Timeout) {
      EXPECT_EQ(code_detail_of(r), "executor " + code.executor_uri + " exceeded its 1s ceiling and was killed");
    }
  }
  // The program does not exist, so starting it fails. Only the start of the message is compared,
  // as the rest is left open.
  e.sandbox_cmd((root_ / "missing-sandbox").string());
  const PreparedCode wasm = module("w", "wasm32-kelno");
  e.allow(wasm.executor_uri);
  EXPECT_TRUE(code_detail_of(e.execute_code("t", "h", wasm, Json::object(), "k"))
                  .starts_with("spawn " + (root_ / "missing-sandbox").string() + ": "));
}

TEST_F(CodeExecutorTest, PlainToolsAndRecordsGoToInnerWithoutBroker) {
  CodeExecutor e(inner_);
  e.cache_dir(cache_);
  // Without a broker a plain tool call still works, and the list of refusals is simply empty.
  EXPECT_EQ(e.execute("t", "h", Json::object(), "k"), ExecResult(ExecResult::Ok{Json("plain")}));
  EXPECT_TRUE(e.refusals().empty());
  auto broker = std::make_shared<testing::FakeBroker>();
  e.broker(EgressHandle(broker));
  EXPECT_EQ(e.refusals(), broker->refusals());
  EXPECT_EQ(e.decider(), nullptr);
}

}  // namespace
}  // namespace kelno::run::executor
