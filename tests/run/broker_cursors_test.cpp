#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "cal/memory_dir.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/journal/harness_records.hpp"
#include "run/runner/broker_cursors.hpp"
#include "run/runner/stopped_exchanges.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {
namespace {

// An executor whose broker records a test appends to, and which remembers
// from where the cursors asked for them.
class RecordsExecutor final : public executor::HostToolExecutor {
 public:
  executor::ExecResult execute(std::string_view, std::string_view, const core::Json&,
                               std::string_view) const override {
    return executor::ExecResult::Failed{run_core::FailCause::ExecutorError, "no tools"};
  }
  bool code_allowed(std::string_view, std::string_view) const override { return false; }
  std::vector<broker::EgressRefusal> refusals() const override { return refusal_list; }
  std::vector<broker::EgressCall> calls() const override { return call_list; }
  std::vector<broker::BlobRead> blob_reads() const override { return {}; }
  std::vector<broker::EgressAttempt> attempts() const override { return attempt_list; }
  broker::RecordTail<broker::EgressCall> calls_from(std::size_t from) const override {
    asked_calls_from.push_back(from);
    return broker::tail_of(call_list, from);
  }
  void bind_run_principal(std::string_view) const override {}
  void bind_artifact_store(std::shared_ptr<cal::KelnoFacade>) const override {}
  executor::ExecResult execute_code(std::string_view, std::string_view, const executor::PreparedCode&,
                                    const core::Json&, std::string_view) const override {
    return executor::ExecResult::Failed{run_core::FailCause::ExecutorError, "no code"};
  }
  bool runtime_supported(std::string_view) const override { return false; }
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override { return nullptr; }

  std::vector<broker::EgressAttempt> attempt_list;
  std::vector<broker::EgressRefusal> refusal_list;
  std::vector<broker::EgressCall> call_list;
  mutable std::vector<std::size_t> asked_calls_from;
};

broker::EgressCall call_ending(std::optional<std::string> exchange) {
  broker::EgressCall call;
  call.caller = "fetch";
  call.method = "GET";
  call.destination = "https://a/1";
  call.status = 200;
  call.response_digest = "sha256:" + std::string(64, 'a');
  call.exchange = std::move(exchange);
  return call;
}

// "kind exchange" for every egress record of a run's journal, in order.
std::vector<std::string> egress_records(const cal::KelnoFacade& facade, const std::optional<std::string>& harness_ns,
                                        const std::string& run_id) {
  auto page = facade.with_store([&](store::Kelno& s) {
    return store::run_grains(s, journal::harness_namespace(harness_ns), run_id, 0, 1024);
  });
  EXPECT_TRUE(page);
  std::vector<std::string> out;
  for (const auto& row : page.value_or(std::vector<store::RunGrain>{})) {
    const std::string kind(row.grain.get_str("observation_kind").value_or(""));
    if (kind.starts_with("egress_"))
      out.push_back(kind + " " + std::string(row.grain.get_str("exchange").value_or("-")));
  }
  return out;
}

// A subgraph child drives while its parent's tool is in flight: the child
// journals the parent's attempt, and the parent journals its ending. The
// ending follows the attempt, so neither journal holds half an exchange and
// a later drive of the child ends nothing as cut short. Records that end no
// exchange the child journaled go to the drive that journals them.
TEST(BrokerCursors, AnExchangeEndsInTheJournalItsAttemptWentTo) {
  cal::testing_support::MemoryDir dir;
  auto facade = cal::KelnoFacade::with_session(dir.open("m.db"), "team", "runner");
  const std::optional<std::string> child_ns = "ops";
  const std::optional<std::string> parent_ns = std::nullopt;
  RecordsExecutor executor;
  BrokerCursors cursors;
  cursors.begin_drive(executor);

  executor.attempt_list.push_back({"fetch", "GET", "https://a/1", "x-called"});
  executor.attempt_list.push_back({"fetch", "GET", "https://a/2", "x-refused"});
  ASSERT_TRUE(cursors.journal(*facade, executor, "child", 10, "runner", child_ns));

  executor.call_list.push_back(call_ending("x-called"));
  executor.call_list.push_back(call_ending(std::nullopt));
  executor.refusal_list.push_back({"fetch", "https://a/2", "too large", "x-refused"});
  executor.refusal_list.push_back({"fetch", "https://b", "outside the allowlist"});
  ASSERT_TRUE(cursors.journal(*facade, executor, "parent", 20, "runner", parent_ns));

  const std::vector<std::string> child = {"egress_attempt x-called", "egress_attempt x-refused",
                                          "egress_refusal x-refused", "egress_call x-called"};
  EXPECT_EQ(egress_records(*facade, child_ns, "child"), child);
  EXPECT_EQ(egress_records(*facade, parent_ns, "parent"),
            (std::vector<std::string>{"egress_refusal -", "egress_call -"}));
  ASSERT_TRUE(close_stopped_exchanges(*facade, "child", 30, "runner", child_ns));
  EXPECT_EQ(egress_records(*facade, child_ns, "child"), child);
}

// Each journaling fetches only the records past its cursor, and writes none
// twice.
TEST(BrokerCursors, JournalingFetchesOnlyTheRecordsPastTheCursor) {
  cal::testing_support::MemoryDir dir;
  auto facade = cal::KelnoFacade::with_session(dir.open("m.db"), "team", "runner");
  RecordsExecutor executor;
  executor.call_list.push_back(call_ending(std::nullopt));
  BrokerCursors cursors;
  cursors.begin_drive(executor);  // the call made before the first drive is not this runner's
  executor.call_list.push_back(call_ending(std::nullopt));
  executor.call_list.push_back(call_ending(std::nullopt));
  ASSERT_TRUE(cursors.journal(*facade, executor, "r1", 10, "runner", std::nullopt));
  executor.call_list.push_back(call_ending(std::nullopt));
  ASSERT_TRUE(cursors.journal(*facade, executor, "r1", 20, "runner", std::nullopt));
  ASSERT_TRUE(cursors.journal(*facade, executor, "r1", 30, "runner", std::nullopt));
  EXPECT_EQ(egress_records(*facade, std::nullopt, "r1").size(), 3u);
  EXPECT_EQ(executor.asked_calls_from,
            (std::vector<std::size_t>{std::numeric_limits<std::size_t>::max(), 1, 3, 4}));
}

}  // namespace
}  // namespace kelno::run::runner
