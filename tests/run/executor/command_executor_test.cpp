/*
 * Runs small shell commands through CommandExecutor and checks how their output, exit status and
 * running time become an ExecResult, then covers the helpers around that executor.
 * run_tool_command builds a fresh executor per call, while the environment test keeps one executor
 * across two calls to show that tokens and the deny list are looked up at execute time. The later
 * tests take EgressHandle, env_allow_policy and DecidingExecutor in turn. setenv and deny_env_var
 * act on the whole process, so the tests that use them work with variable names of their own.
 */
#include "run/executor/command_executor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "core/decide/decision_backend.hpp"
#include "run/broker/broker.hpp"
#include "run/broker/egress_adapter.hpp"
#include "run/executor/deciding_executor.hpp"
#include "run/executor/env_allow_policy.hpp"
#include "run/executor/fake_broker.hpp"

namespace kelno::run::executor {
namespace {

using core::Json;
using run_core::FailCause;
using std::chrono::seconds;

// The 30 second default stops a hung command from stalling the suite; std::nullopt is handed on as
// it is and means no ceiling.
ExecResult run_tool_command(const std::string& command, const Json& input = Json::object(),
               std::optional<seconds> timeout = seconds(30)) {
  CommandExecutor::Config config;
  config.command = command;
  config.timeout = timeout;
  return CommandExecutor(std::move(config)).execute("t.tool", "h", input, "k");
}

// Gives "<ok>" for a success, so a comparison with an expected detail fails with readable text,
// where std::get would throw.
std::string command_detail_of(const ExecResult& r) {
  const auto* f = std::get_if<ExecResult::Failed>(&r.value);
  return f ? f->detail : "<ok>";
}

TEST(CommandExecutor, AnswersOneJsonValue) {
  // Whitespace around the value is accepted: the leading space and the final newline do not count
  // as trailing characters.
  EXPECT_EQ(run_tool_command(R"(printf ' {"a": [1, 2]}\n')"), ExecResult(ExecResult::Ok{Json{{"a", {1, 2}}}}));
  EXPECT_EQ(run_tool_command("printf 7"), ExecResult(ExecResult::Ok{Json(7)}));
  // The input arrives compact on standard input; the tool echoes it.
  EXPECT_EQ(run_tool_command("cat", Json{{"b", "x y"}, {"a", 1}}), ExecResult(ExecResult::Ok{Json{{"a", 1}, {"b", "x y"}}}));
}

TEST(CommandExecutor, FailureTexts) {
  struct Case {
    std::string command;
    std::string detail;  // a regular expression over the whole detail
  };
  // The exit status outranks the output: '{}' is valid JSON, yet exit 3 still fails. Text on
  // standard error is trimmed and joined after a colon, and without any the colon is left out too.
  // $$ is the shell's own process id, so the shell itself dies by the signal and does not report a
  // plain exit status for it.
  const std::vector<Case> cases = {
      {"printf '{} {}'", R"(tool output is not JSON: trailing characters at line 1 column \d+)"},
      {"true", R"(tool output is not JSON: EOF while parsing a value at line \d+ column \d+)"},
      {"printf '{}'; exit 3", R"(tool command exited with exit status: 3)"},
      {"printf '{}'; printf '  went wrong \n' >&2; exit 3", R"(tool command exited with exit status: 3: went wrong)"},
      {"kill -9 $$", R"(tool command exited with signal: 9 \(SIGKILL\))"},
  };
  for (const auto& c : cases) {
    const ExecResult r = run_tool_command(c.command);
    const auto* f = std::get_if<ExecResult::Failed>(&r.value);
    // An ASSERT, because f is dereferenced on the next lines.
    ASSERT_NE(f, nullptr) << c.command;
    EXPECT_EQ(f->cause, FailCause::ExecutorError) << c.command;
    EXPECT_TRUE(std::regex_match(f->detail, std::regex(c.detail))) << c.command << " gave " << f->detail;
  }
}

TEST(CommandExecutor, CeilingKillsAndZeroMeansNone) {
  // The tool has already printed a complete JSON value when the ceiling strikes, so this also
  // shows that a timeout discards usable output.
  const ExecResult killed = run_tool_command("printf '{}'; sleep 30", Json::object(), seconds(2));
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(std::get<ExecResult::Failed>(killed.value).cause, FailCause::Timeout);
  EXPECT_EQ(command_detail_of(killed), "tool command exceeded its 2s ceiling and was killed");

  // An absent setting and a zero differ: absent falls back to 300 seconds, zero switches the
  // ceiling off.
  EXPECT_EQ(CommandExecutor::ceiling_from_secs(std::nullopt), seconds(300));
  EXPECT_EQ(CommandExecutor::ceiling_from_secs(0), std::nullopt);
  EXPECT_EQ(CommandExecutor::ceiling_from_secs(5), seconds(5));
  EXPECT_EQ(run_tool_command("sleep 1; printf 1", Json::object(), std::nullopt), ExecResult(ExecResult::Ok{Json(1)}));
}

TEST(CommandExecutor, UnreadInputAndOversizedOutput) {
  // The input is about 300 KiB, more than a usual pipe buffer holds, and printf never reads it.
  // The executor must neither block on that write nor turn the closed pipe into a failure.
  EXPECT_EQ(run_tool_command("printf '{}'", Json(std::string(300 * 1024, 'x'))), ExecResult(ExecResult::Ok{Json::object()}));
  // 70 MB of text: the surplus past the cap is drained, never blocking the tool.
  const ExecResult big = run_tool_command("head -c 73400320 /dev/zero | tr '\\0' a");
  // Only the start is compared, since the parser's own message follows it. tr makes every zero
  // byte an "a", so the captured part cannot parse.
  EXPECT_TRUE(command_detail_of(big).starts_with("tool output exceeded the capture cap and is not JSON: ")) << command_detail_of(big);
}

TEST(CommandExecutor, ToolEnvironment) {
  ::setenv("KELNO_CE_PLAIN", "plain", 1);
  ::setenv("KELNO_CE_LATE_SECRET", "late", 1);
  // The adjacent literals join into one printf command whose seven %s are filled in the order of
  // the arguments. ${NAME-unset} prints "unset" only when the variable is absent; an empty one
  // would print as an empty string.
  const std::string report =
      R"(printf '{"hash":"%s","key":"%s","late":"%s","name":"%s","plain":"%s","token":"%s","url":"%s"}' )"
      R"("$KELNO_TOOL_HASH" "$KELNO_IDEMPOTENCY_KEY" "${KELNO_CE_LATE_SECRET-unset}" "$KELNO_TOOL_NAME" )"
      R"("${KELNO_CE_PLAIN-unset}" "${KELNO_EGRESS_TOKEN-unset}" "${KELNO_EGRESS_URL-unset}")";
  auto broker = std::make_shared<testing::FakeBroker>();
  broker->tokens["t.tool"] = "tok";

  // With no env_policy set, the tool inherits this process's environment, which is how
  // KELNO_CE_PLAIN reaches it.
  CommandExecutor::Config inherit;
  inherit.command = report;
  inherit.egress = EgressHandle(broker);
  const CommandExecutor inheriting(inherit);
  // Registered after the executor was built: still withheld.
  core::proc::deny_env_var("KELNO_CE_LATE_SECRET");
  EXPECT_EQ(inheriting.execute("t.tool", "h1", Json::object(), "k1"),
            ExecResult(ExecResult::Ok{Json{{"hash", "h1"}, {"key", "k1"}, {"late", "unset"}, {"name", "t.tool"},
                                           {"plain", "plain"}, {"token", "tok"}, {"url", "http://127.0.0.1:9"}}}));
  // No token for this tool and no default: neither broker variable.
  EXPECT_EQ(inheriting.execute("other", "h2", Json::object(), "k2"),
            ExecResult(ExecResult::Ok{Json{{"hash", "h2"}, {"key", "k2"}, {"late", "unset"}, {"name", "other"},
                                           {"plain", "plain"}, {"token", "unset"}, {"url", "unset"}}}));

  // Under an allow list KELNO_CE_PLAIN disappears because it is not named. KELNO_CE_LATE_SECRET is
  // named but was denied above, and the denial wins. The tool name, hash and idempotency key still
  // arrive, as the executor adds them itself.
  CommandExecutor::Config allow;
  allow.command = report;
  allow.env_policy = env_allow_policy("KELNO_CE_LATE_SECRET").policy;
  EXPECT_EQ(CommandExecutor(allow).execute("t.tool", "h", Json::object(), "k"),
            ExecResult(ExecResult::Ok{Json{{"hash", "h"}, {"key", "k"}, {"late", "unset"}, {"name", "t.tool"},
                                           {"plain", "unset"}, {"token", "unset"}, {"url", "unset"}}}));
}

TEST(EgressHandle, ARunningBrokersUrlAndTokens) {
  auto started = broker::Broker::start(egress::EgressPolicy::unrestricted(), {},
                                       broker::EgressGrants{}.grant("t.tool", broker::CallerGrant{}), "RUN-E022");
  ASSERT_TRUE(started) << started.error();
  const EgressHandle handle(broker::as_egress_broker(*started));
  const EnvPairs env = handle.env_for("t.tool");
  // Guards the indexing below. The order is fixed as well: URL first, token second.
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"KELNO_EGRESS_URL", (*started)->url()}));
  EXPECT_EQ(env[1].first, "KELNO_EGRESS_TOKEN");
  EXPECT_EQ(env[1].second, (*started)->tokens().at("t.tool"));
  EXPECT_EQ(env[1].second.size(), 48u);
  // Byte for byte: no default grant, so a near name gets nothing.
  EXPECT_TRUE(handle.env_for("t.Tool").empty());
}

TEST(EnvAllowPolicy, TrimsSkipsKeepsOrderAndRefusesSecrets) {
  // Has to come before env_allow_policy, which sorts out refused names while it parses the list.
  core::proc::deny_env_var("KELNO_EAP_SECRET");
  // The pieces are " FIRST ", "", " SECOND", "KELNO_EAP_SECRET" and "FIRST". Trimming and dropping
  // the empty one leaves four; the denied name moves to refused, and the repeated FIRST stays,
  // after the minimal names.
  const AllowPolicy p = env_allow_policy(" FIRST ,, SECOND,KELNO_EAP_SECRET,FIRST");
  std::vector<std::string> expected = core::proc::EnvPolicy::minimal_allow();
  expected.insert(expected.end(), {"FIRST", "SECOND", "FIRST"});
  EXPECT_EQ(std::get<core::proc::EnvPolicy::Allow>(p.policy.mode).names, expected);
  EXPECT_EQ(p.refused, std::vector<std::string>{"KELNO_EAP_SECRET"});
}

TEST(ExecutorHelpers, StripCasAndSandboxRuntimes) {
  const std::vector<std::pair<std::string_view, std::string_view>> strip = {
      {"cas://sha256:abc", "abc"},
      {"cas://sha256:", ""},
      {"CAS://SHA256:abc", "CAS://SHA256:abc"},
      {"cas://sha25", "cas://sha25"},
      {"abc", "abc"},
  };
  for (const auto& [in, out] : strip) EXPECT_EQ(strip_cas(in), out) << in;
  for (std::string_view yes : {"wasm32-kelno", "wasm32-kelno-io"}) EXPECT_TRUE(is_sandbox_runtime(yes));
  for (std::string_view no : {"native", "Wasm32-kelno", "wasm32-kelno-IO", "wasm32-kelno ", ""})
    EXPECT_FALSE(is_sandbox_runtime(no)) << no;
}

// Serves only as an object whose pointer can be compared; decide answers with an error, so a call
// to it could not pass for a decision.
class NamedBackend final : public core::decide::DecisionBackend {
 public:
  core::decide::DecideResult<core::decide::Decision> decide(const core::decide::DecideRequest&) const override {
    return std::unexpected(core::decide::DecideError::not_configured("unused"));
  }
  bool calibrated() const override { return false; }
  std::string describe() const override { return "named"; }
};

TEST(DecidingExecutor, AnswersDecisionsAndForwardsTheRest) {
  auto broker = std::make_shared<testing::FakeBroker>();
  CommandExecutor::Config config;
  config.command = "printf '\"inner\"'";
  config.egress = EgressHandle(broker);
  auto inner = std::make_shared<CommandExecutor>(config);
  auto backend = std::make_shared<NamedBackend>();
  const DecidingExecutor deciding(inner, backend);

  EXPECT_EQ(deciding.decider(), backend);
  EXPECT_EQ(inner->decider(), nullptr);
  // The command prints the quotes too, so its output is the JSON string "inner".
  EXPECT_EQ(deciding.execute("t", "h", Json::object(), "k"), ExecResult(ExecResult::Ok{Json("inner")}));
  PreparedCode code;
  code.executor_uri = "cas://sha256:ab";
  EXPECT_EQ(deciding.execute_code("t", "h", code, Json::object(), "k"),
            ExecResult(ExecResult::Failed{FailCause::ExecutorError,
                                          "this host does not run code-carrying tools, so cas://sha256:ab was "
                                          "not executed"}));
  EXPECT_FALSE(deciding.code_allowed("h", "cas://sha256:ab"));
  EXPECT_FALSE(deciding.runtime_supported("wasm32-kelno"));
  // FakeBroker reports one fixed refusal, so equality here proves forwarding and is not two empty
  // lists matching.
  EXPECT_EQ(deciding.refusals(), broker->refusals());
  // The name travels from the deciding executor through the inner one and its EgressHandle to the
  // broker.
  deciding.bind_run_principal("alice");
  EXPECT_EQ(broker->principals, std::vector<std::string>{"alice"});
}

}  // namespace
}  // namespace kelno::run::executor
