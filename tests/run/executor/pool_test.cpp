/*
 * Exercises run_job, which turns one DispatchJob into an EffectOutcome, and Pool, which runs such
 * jobs on worker threads and hands finished ones back through recv. ScriptedExecutor acts on the
 * tool name and FakeLlm on a reply function set by the test, so success, failure and throw paths
 * all run without a network. Small builders make the jobs and the expected outcomes, including the
 * byte weight that run_job must report. The PoolJob and PoolModelTurn tests call run_job directly
 * on the test's thread; the Pool tests go through submit and recv, where order and shutdown
 * matter.
 */
#include "run/executor/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/json/json_writer.hpp"
#include "run/executor/command_executor.hpp"

namespace kelno::run::executor {
namespace {

using core::Json;
using run_core::EffectOutcome;
using run_core::FailCause;
using run_core::NodeExecutor;
using namespace std::chrono_literals;

// Acts on the tool name: "sleep:<ms>" answers after that long, "throw"
// throws a runtime error, "throw-int" throws a non-exception; anything else
// answers its name. Every call is recorded.
class ScriptedExecutor final : public HostToolExecutor {
 public:
  // Pool workers may call the executor at the same time, and its methods are const, hence a
  // mutable mutex around the record.
  mutable std::mutex mu;
  mutable std::vector<std::string> seen;  // "execute name hash" / "code name"
  // Borrowed counter that must outlive the executor; atomic because a worker thread raises it
  // while the test's thread reads it. Null means that nothing is counted.
  std::atomic<int>* finished = nullptr;

  ExecResult execute(std::string_view name, std::string_view hash, const Json&, std::string_view) const override {
    // Noted before acting, so a call that throws is on record too.
    note("execute " + std::string(name) + " " + std::string(hash));
    if (name.starts_with("sleep:")) {
      // "sleep:" is six characters long, so "sleep:300" leaves "300" and waits 300 milliseconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(name.substr(6)))));
      if (finished) ++*finished;
    }
    if (name == "throw") throw std::runtime_error("boom");
    // An int is not a std::exception, so only a catch-all handler in the caller can stop it.
    if (name == "throw-int") throw 42;
    return ExecResult::Ok{Json(std::string(name))};
  }
  ExecResult execute_code(std::string_view name, std::string_view, const PreparedCode&, const Json&,
                          std::string_view) const override {
    note("code " + std::string(name));
    // A cause other than ExecutorError, so a test can see that run_job passes the executor's own
    // cause through unchanged.
    return ExecResult::Failed{FailCause::Timeout, "slow module"};
  }
  bool code_allowed(std::string_view, std::string_view) const override { return false; }
  std::vector<broker::EgressRefusal> refusals() const override { return {}; }
  std::vector<broker::EgressCall> calls() const override { return {}; }
  std::vector<broker::BlobRead> blob_reads() const override { return {}; }
  void bind_run_principal(std::string_view) const override {}
  void bind_artifact_store(std::shared_ptr<cal::KelnoFacade>) const override {}
  bool runtime_supported(std::string_view) const override { return false; }
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override { return nullptr; }

 private:
  // The lock covers only the append and not the sleep, so scripted tools on different workers can
  // overlap.
  void note(std::string s) const {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
};

// Makes a plain tool job with empty input. Tests then set code, llm or key.kind on the result to
// get the other kinds.
DispatchJob job(NodeExecutor executor, std::string node = "n") {
  return DispatchJob{run_core::JournalKey{"run", "", std::move(node), 0, 0, run_core::EffectKind::Tool}, "idem",
                     std::nullopt, std::nullopt, std::move(executor), Json::object()};
}

// The tool name doubles as the node name, so a pool result can be matched to its job through
// key.node.
DispatchJob host(std::string name) { return job(NodeExecutor::Host{"hash", name}, name); }

EffectOutcome success(Json value) {
  // Measured before value is moved from. The weight is that of the written JSON, so the string "h"
  // counts 3 bytes with its quotes.
  const auto bytes = core::write_sorted(value).size();
  return EffectOutcome::Success{std::move(value), run_core::EffectUsage{bytes, 0, 0, 0}};
}
// A failure weighs in the journal what its record holds: the detail, as a
// success weighs its value, so that replay counts the same storage back.
EffectOutcome failure(FailCause cause, std::string detail) {
  // Read before detail is moved from; "slow module" weighs 11.
  const std::uint64_t bytes = detail.size();
  return EffectOutcome::Failure{cause, std::move(detail), bytes};
}

TEST(PoolJob, RoutesByNodeKind) {
  ScriptedExecutor exec;
  EXPECT_EQ(run_job(exec, nullptr, host("h")), success(Json("h")));
  // A client node carries its hash first and its name second, so this runs "c" with hash "ch".
  EXPECT_EQ(run_job(exec, nullptr, job(NodeExecutor::Client{"ch", "c", true})), success(Json("c")));
  // Without a prepared model turn, an abstract node falls to the executor as the tool "mg:llm"
  // with an empty hash, which is why its record below ends in a space.
  EXPECT_EQ(run_job(exec, nullptr, job(NodeExecutor::Abstract{{}})), success(Json("mg:llm")));
  EXPECT_EQ(run_job(exec, nullptr, job(NodeExecutor::Subgraph{"sh"})), success(Json("mg:subgraph")));
  const auto runtime = failure(FailCause::Unknown,
                               "a runtime-answered effect (memory read or decision) reached the tool pool — the "
                               "runtime answers it, never a tool");
  EXPECT_EQ(run_job(exec, nullptr, job(NodeExecutor::memory_read(Json{{"op", "recall"}}))), runtime);
  EXPECT_EQ(run_job(exec, nullptr, job(NodeExecutor::Decide{"dh", "d"})), runtime);
  DispatchJob code = host("m");
  // Prepared code takes precedence over the Host node: the job reaches execute_code and not
  // execute.
  code.code = PreparedCode{"cas://sha256:ab", {}, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(run_job(exec, nullptr, code), failure(FailCause::Timeout, "slow module"));
  // Seven jobs leave five records, because the memory read and the decision are turned away before
  // the executor is called.
  EXPECT_EQ(exec.seen, (std::vector<std::string>{"execute h hash", "execute c ch", "execute mg:llm ",
                                                 "execute mg:subgraph sh", "code m"}));
}

TEST(PoolJob, ThrownErrorsBecomeFailures) {
  ScriptedExecutor exec;
  EXPECT_EQ(run_job(exec, nullptr, host("throw")), failure(FailCause::ExecutorError, "executor panicked: boom"));
  // A thrown value without a what() gets a stock text after the usual prefix, hence the doubled
  // words.
  EXPECT_EQ(run_job(exec, nullptr, host("throw-int")),
            failure(FailCause::ExecutorError, "executor panicked: executor panicked"));
}

TEST(PoolJob, CodeJobsReachTheCommandExecutorsRefusal) {
  CommandExecutor::Config config;
  // This command would succeed if it ran, so the failure shows that it is not run in place of the
  // job's code.
  config.command = "printf 1";
  const CommandExecutor exec(config);
  DispatchJob code = host("m");
  code.code = PreparedCode{"cas://sha256:ab", {}, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(run_job(exec, nullptr, code),
            failure(FailCause::ExecutorError,
                    "this host does not run code-carrying tools, so cas://sha256:ab was not executed"));
}

// Model client whose behaviour each test sets.
class FakeLlm final : public ToolCallLlm {
 public:
  // Set this before a turn reaches the client: calling an empty std::function throws, and run_job
  // would report that as a failure of the model.
  std::function<ToolCallResult(const ToolCallRequest&)> reply;
  // When set, prices_replies turns true as well, and the journaled reply gains its usd_priced
  // mark.
  std::optional<std::uint64_t> price;
  mutable std::vector<std::string> calls;  // "call" / "stream"
  mutable std::optional<ToolCallRequest> last;
  // The request's tools are borrowed for the call only, so their names are
  // copied while it lasts.
  mutable std::vector<std::string> last_tools;

  std::string model() const override { return "fake"; }
  std::string provider() const override { return "fake"; }
  ToolCallResult call(const ToolCallRequest& r) const override {
    calls.push_back("call");
    keep(r);
    return reply(r);
  }
  ToolCallResult call_streaming(const ToolCallRequest& r, const TextSink& sink) const override {
    calls.push_back("stream");
    keep(r);
    // Two pieces go out before the reply returns, so a test can check that the sink receives them
    // in order and unaltered.
    sink("Hel");
    sink("lo");
    return reply(r);
  }
  std::optional<std::uint64_t> price_usd_micros(const ToolCallResponse&) const override { return price; }
  bool prices_replies() const override { return price.has_value(); }

 private:
  void keep(const ToolCallRequest& r) const {
    last = r;
    // The copied request must not go on referring to the caller's tools once the call is over.
    last->tools = {};
    last_tools.clear();
    for (const core::Tool& t : r.tools) last_tools.push_back(t.tool_name);
  }
};

// Differs from a bare abstract job by its Llm kind and its prepared turn, and is answered by the
// model client, not by the tool executor. A sink, if given, selects the streaming call.
DispatchJob turn(std::optional<TextSink> sink = std::nullopt) {
  DispatchJob j = job(NodeExecutor::Abstract{{}});
  j.key.kind = run_core::EffectKind::Llm;
  core::Tool tool("search");
  tool.kind = core::ToolKind::Definition;
  j.llm = PreparedLlm{{chat::User{"hi"}}, {tool}, std::move(sink), 77, std::nullopt, nullptr};
  return j;
}

TEST(PoolModelTurn, WithoutClientAndStreaming) {
  ScriptedExecutor exec;
  // A missing client is a failure in its own right and does not fall back to the "mg:llm" tool;
  // the empty record below confirms it.
  EXPECT_EQ(run_job(exec, nullptr, turn()),
            failure(FailCause::Unknown, "no ToolCallLlm configured (RUN-E006 should have caught this at load)"));
  EXPECT_TRUE(exec.seen.empty());

  FakeLlm llm;
  llm.reply = [](const ToolCallRequest&) { return ToolCallResponse{}; };
  ASSERT_TRUE(std::holds_alternative<EffectOutcome::Success>(run_job(exec, &llm, turn()).value));
  ASSERT_TRUE(llm.last.has_value());
  EXPECT_EQ(llm.last->system, std::string(kNodeSystemPrompt));
  // Pins the prompt's length, so an edit that changes it fails here.
  EXPECT_EQ(kNodeSystemPrompt.size(), 182u);
  EXPECT_EQ(llm.last->max_tokens, 77u);
  EXPECT_EQ(llm.last_tools, (std::vector<std::string>{"search"}));
  ASSERT_EQ(llm.last->messages.size(), 1u);

  std::string streamed;
  run_job(exec, &llm, turn([&](std::string_view s) { streamed += s; }));
  EXPECT_EQ(llm.calls, (std::vector<std::string>{"call", "stream"}));
  EXPECT_EQ(streamed, "Hello");
}

TEST(PoolModelTurn, ReplyObjectAndUsage) {
  ScriptedExecutor exec;
  FakeLlm llm;
  // The reply covers the awkward shapes: a stop reason with its own text is journaled as plain
  // "other", unset text becomes null, and arguments that did not parse are kept as their raw
  // string in place of the null value.
  llm.reply = [](const ToolCallRequest&) {
    ToolCallResponse r;
    r.input_tokens = 11;
    r.output_tokens = 5;
    r.stop_reason = stop_reason::Other{"refusal"};
    r.tool_calls.push_back(ToolCallOut{"c1", "search", std::nullopt, Json{{"q", "x"}}});
    r.tool_calls.push_back(ToolCallOut{"c2", "search", "not json{", Json(nullptr)});
    return r;
  };
  const Json unpriced = Json::parse(
      R"({"stop_reason":"other","text":null,"tool_calls":[{"arguments":{"q":"x"},"id":"c1","name":"search"},)"
      R"({"arguments":"not json{","id":"c2","name":"search"}]})");
  // The weight covers the whole journaled reply object, not just its text. Input and output tokens
  // follow it in the usage, and the last figure stays 0 without a price.
  const auto bytes = core::write_sorted(unpriced).size();
  EXPECT_EQ(run_job(exec, &llm, turn()), EffectOutcome(EffectOutcome::Success{unpriced, {bytes, 11, 5, 0}}));

  // With a price, 1234 becomes the last usage figure and usd_priced appears. served_model and
  // provider_content are likewise written only when the reply has them, as the first expected
  // object shows.
  llm.price = 1234;
  llm.reply = [](const ToolCallRequest&) {
    ToolCallResponse r;
    r.text = "done";
    r.served_model = "fake-1";
    r.provider_content = Json::array({Json{{"type", "text"}}});
    return r;
  };
  const Json priced = Json::parse(
      R"({"provider_content":[{"type":"text"}],"served_model":"fake-1","stop_reason":"end_turn","text":"done",)"
      R"("tool_calls":[],"usd_priced":true})");
  EXPECT_EQ(run_job(exec, &llm, turn()),
            EffectOutcome(EffectOutcome::Success{priced, {core::write_sorted(priced).size(), 0, 0, 1234}}));
}

TEST(PoolModelTurn, ErrorsAndThrows) {
  ScriptedExecutor exec;
  FakeLlm llm;
  struct Case {
    ToolCallError error;
    FailCause cause;
  };
  // With both flags set the overflow cause wins; the first flag alone gives ExecutorError, and
  // neither gives Unknown. The message becomes the detail unchanged.
  const std::vector<Case> cases = {
      {{"too long", true, true}, FailCause::ContextOverflow},
      {{"HTTP 503", true, false}, FailCause::ExecutorError},
      {{"bad request", false, false}, FailCause::Unknown},
  };
  for (const auto& c : cases) {
    llm.reply = [&](const ToolCallRequest&) -> ToolCallResult { return std::unexpected(c.error); };
    EXPECT_EQ(run_job(exec, &llm, turn()), failure(c.cause, c.error.message));
  }
  // Errors thrown by the client get the prefix "llm panicked", which keeps them apart from those
  // of a tool executor.
  llm.reply = [](const ToolCallRequest&) -> ToolCallResult { throw std::runtime_error("socket gone"); };
  EXPECT_EQ(run_job(exec, &llm, turn()), failure(FailCause::ExecutorError, "llm panicked: socket gone"));
  llm.reply = [](const ToolCallRequest&) -> ToolCallResult { throw 1; };
  EXPECT_EQ(run_job(exec, &llm, turn()), failure(FailCause::ExecutorError, "llm panicked: llm executor panicked"));
}

TEST(Pool, ZeroWorkersStartOne) {
  auto exec = std::make_shared<ScriptedExecutor>();
  auto pool = Pool::create(exec, nullptr, 0);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(pool->worker_count(), 1u);
  pool->submit(host("a"));
  pool->submit(host("throw"));
  pool->submit(host("b"));
  // One worker takes jobs strictly in order, and goes on after a throw.
  std::vector<std::string> nodes;
  for (int i = 0; i < 3; ++i) {
    auto done = pool->recv();
    ASSERT_TRUE(done.has_value());
    nodes.push_back(done->key.node);
  }
  EXPECT_EQ(nodes, (std::vector<std::string>{"a", "throw", "b"}));
  // All three results have been taken and no job is left, so the short wait runs out.
  EXPECT_EQ(pool->recv_for(10ms).error(), RecvError::Timeout);
}

TEST(Pool, ResultsComeInCompletionOrder) {
  auto exec = std::make_shared<ScriptedExecutor>();
  // Two workers let the sleeps overlap: the second job ends after about one second and the first
  // after about two. The gap of a second absorbs scheduling delays; a single worker would return
  // them as submitted.
  auto pool = Pool::create(exec, nullptr, 2);
  ASSERT_TRUE(pool.has_value());
  pool->submit(host("sleep:2000"));
  pool->submit(host("sleep:1000"));
  auto first = pool->recv();
  auto second = pool->recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->key.node, "sleep:1000");
  EXPECT_EQ(second->key.node, "sleep:2000");
  // The job's executor comes back with the result, so a receiver can tell what ran without keeping
  // the job.
  EXPECT_EQ(first->executor, NodeExecutor(NodeExecutor::Host{"hash", "sleep:1000"}));
}

TEST(Pool, DroppedMidToolFinishesTheToolAndDiscardsItsResult) {
  // Declared ahead of the executor that points to it, so it is destroyed after the test's own
  // handle to that executor.
  std::atomic<int> finished{0};
  auto exec = std::make_shared<ScriptedExecutor>();
  exec->finished = &finished;
  // Watches the executor without owning it, which lets the test see when the last owner lets go.
  std::weak_ptr<ScriptedExecutor> alive = exec;
  {
    auto pool = Pool::create(exec, nullptr, 1);
    ASSERT_TRUE(pool.has_value());
    // Gives up the test's own share; from here only the pool's side keeps the executor alive.
    exec.reset();
    pool->submit(host("sleep:300"));
    pool->submit(host("never"));
    // Gives the worker time to start the first tool, which at 300 milliseconds is still running
    // when the pool is dropped.
    std::this_thread::sleep_for(50ms);
  }
  // The running tool completes after the drop; the queued job never runs and
  // the executor is let go once the worker has ended.
  for (int i = 0; i < 200 && !alive.expired(); ++i) std::this_thread::sleep_for(10ms);
  // The wait above is bounded at 200 rounds of 10 milliseconds, about two seconds, so a worker
  // that never ended would fail here and not hang the test.
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(finished.load(), 1);
}

}  // namespace
}  // namespace kelno::run::executor
