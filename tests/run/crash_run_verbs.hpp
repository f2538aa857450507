#pragma once
// The run verbs as the module calls them, for the crash test: a runner over
// the memory's facade, bound to a principal that holds grants (as a handle
// opened with a principal is), and the runs the verbs start from. The
// runner's clock stands still, so that a clean run, a crashed one and its
// retry write the same records.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/tool.hpp"
#include "core/grain/workflow.hpp"
#include "run/clock.hpp"
#include "run/fake_run_host.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/recorded_outcome.hpp"
#include "run/runner/reports.hpp"
#include "run/runner/runner.hpp"
#include "run/write_template.hpp"
#include "run_core/scheduler_state.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::run::crash_test {

inline constexpr const char* kRunPrincipal = "agent:me";
// Who answers the run's asks: an approval is never its own principal's.
inline constexpr const char* kResponder = "agent:bob";

class StillClock final : public Clock {
 public:
  explicit StillClock(std::uint64_t now = 1'700'000'500'000) : now_(now) {}
  std::uint64_t now_ms() const override { return now_; }

 private:
  std::uint64_t now_;
};

// A minute on: when a retry of a verb a crash failed is made, as a caller
// makes it (its records stamped afresh).
inline constexpr std::uint64_t kRetryAt = 1'700'000'560'000;

inline core::Result<void> run_result(const run_core::RunResult<void>& r) {
  if (r) return {};
  return std::unexpected(core::KelnoError::storage(r.error().code() + ": " + r.error().to_string()));
}

// Runs `body` with a runner over the memory's facade, bound to `principal`
// first (none: the facade keeps the unrestricted rights of an unbound
// handle, and the runner acts as kRunPrincipal).
inline core::Result<void> with_runner(const std::shared_ptr<cal::KelnoFacade>& facade,
                                      const std::function<core::Result<void>(const runner::Runner&)>& body,
                                      const std::optional<std::string>& principal = kRunPrincipal,
                                      std::shared_ptr<Clock> clock = std::make_shared<StillClock>()) {
  if (principal) KELNO_TRY_VOID(facade->bind_principal(*principal));
  const runner::Runner r("team", principal.value_or(kRunPrincipal), facade, std::move(clock),
                         std::make_shared<testing_support::FakeExecutor>(), nullptr, nullptr);
  return body(r);
}

// A plan of `nodes` in a chain, its tools stored first; `client` is
// answered by a person.
inline core::Hash chain_plan(store::Kelno& s, const std::vector<std::string>& nodes, const std::string& client) {
  for (const std::string& node : nodes) {
    core::Tool t(node);
    t.kind = core::ToolKind::Definition;
    t.common().namespace_ = "team";
    t.common().created_at = 100;
    if (node == client) t.executor_kind = core::ExecutorKind::Client;
    EXPECT_TRUE(store::add(s, t));
  }
  core::Workflow wf(nodes);
  for (std::size_t i = 1; i < nodes.size(); ++i) wf.edges.push_back({nodes[i - 1], nodes[i], std::nullopt, std::nullopt});
  wf.common().namespace_ = "team";
  wf.common().created_at = 100;
  auto h = store::add(s, wf);
  EXPECT_TRUE(h) << h.error().to_string();
  return h ? *h : core::Hash(core::Hash::Bytes{});
}

// What the run verbs start from: the principal granted the run verbs on
// "team"; "parked", a run waiting on its client node "ask"; "done", a run
// of two tool nodes that finished.
inline void runs_to_steer(const std::shared_ptr<cal::KelnoFacade>& facade) {
  const auto plans = facade->with_store([](store::Kelno& s) {
    return std::pair{chain_plan(s, {"ask", "after"}, "ask"), chain_plan(s, {"first", "second"}, "")};
  });
  ASSERT_TRUE(plans);
  const auto [asking, working] = *plans;
  auto started = with_runner(
      facade,
      [&](const runner::Runner& r) -> core::Result<void> {
        KELNO_TRY_VOID(r.facade()->cal_grant(kRunPrincipal, {"read", "write", "run.execute", "run.cancel"}, {"team"},
                                             std::nullopt));
        KELNO_TRY_VOID(r.facade()->cal_grant(kResponder, {"read", "run.respond"}, {"team"}, std::nullopt));
        if (auto parked = r.start(asking, "parked", core::Json::object(), runner::RunOptions{}); !parked)
          return run_result(std::unexpected(parked.error()));
        if (auto done = r.start(working, "done", core::Json::object(), runner::RunOptions{}); !done)
          return run_result(std::unexpected(done.error()));
        return {};
      },
      std::nullopt);
  ASSERT_TRUE(started) << started.error().to_string();
}

// The tool call id of the one ask "parked" waits on.
inline std::string parked_ask(const cal::KelnoFacade& facade) {
  auto view = facade.with_store([](store::Kelno& s) { return journal::load(s, "team", "parked"); });
  if (!view) return {};
  auto stored = view->newest_state();
  if (!stored) return {};
  auto state = run_core::read_scheduler_state(*stored);
  if (!state || state->pending_asks.size() != 1) return {};
  return state->pending_asks.begin()->first;
}

// The verbs, as run_respond, run_cancel and run_fork call the runner.
inline core::Result<void> respond_to_parked(const std::shared_ptr<cal::KelnoFacade>& facade,
                                            const testing::WriteTemplate&) {
  const std::string ask = parked_ask(*facade);
  return with_runner(
      facade,
      [&](const runner::Runner& r) {
        return run_result(r.respond("parked", ask, core::Json{{"answer", "yes"}}, false, kResponder));
      },
      kResponder);
}

// Only a run drained here, or found ended by a drain before (a retry's),
// has ended: a receipt that the drain is still pending (its write failed)
// is a verb not yet done.
inline core::Result<void> cancel_parked_at(const std::shared_ptr<cal::KelnoFacade>& facade, std::uint64_t now) {
  return with_runner(
      facade,
      [&](const runner::Runner& r) -> core::Result<void> {
        auto receipt = r.cancel("parked", kRunPrincipal, "stop it");
        if (!receipt) return run_result(std::unexpected(receipt.error()));
        if (receipt->outcome == "canceled" && (receipt->status == "drained" || receipt->status == "finished"))
          return {};
        return std::unexpected(core::KelnoError::storage("not drained: " + runner::cancel_receipt_json(*receipt)));
      },
      kRunPrincipal, std::make_shared<StillClock>(now));
}

inline core::Result<void> cancel_parked(const std::shared_ptr<cal::KelnoFacade>& facade,
                                        const testing::WriteTemplate&) {
  return cancel_parked_at(facade, StillClock().now_ms());
}

// The cancel made again a minute after the crash that failed it.
inline core::Result<void> cancel_parked_later(const std::shared_ptr<cal::KelnoFacade>& facade,
                                              const testing::WriteTemplate&) {
  return cancel_parked_at(facade, kRetryAt);
}

// What is wrong with the run's verification by replay, as run_verify
// answers a reader: empty when it verifies.
inline std::string run_verified(const std::shared_ptr<cal::KelnoFacade>& facade, const std::string& run_id) {
  std::string wrong;
  auto checked = with_runner(
      facade,
      [&](const runner::Runner& r) -> core::Result<void> {
        auto report = r.verify(run_id);
        if (!report) return run_result(std::unexpected(report.error()));
        if (!report->verified) wrong = " run_verify of " + run_id + ": " + runner::verify_report_json(*report);
        return {};
      },
      kRunPrincipal);
  if (!checked) return " run_verify of " + run_id + " failed: " + checked.error().to_string();
  return wrong;
}

// What a drained cancel must leave, whatever a retry recorded of its own
// (a drain resumed from the superstep the crashed one closed notes that
// resume in the run's end): the run ended canceled with its one outcome
// record, and its lease given back. Empty when so.
inline std::string drained_state(const std::shared_ptr<cal::KelnoFacade>& facade) {
  auto ended = facade->with_store([](store::Kelno& s) -> core::Result<std::string> {
    std::string wrong;
    KELNO_TRY(auto grains, store::run_grains(s, "agent:harness", "parked", 0, 100));
    std::size_t outcomes = 0;
    for (const store::RunGrain& g : grains)
      outcomes += g.grain.get_str("observation_kind") == std::optional<std::string_view>("run_outcome");
    if (outcomes != 1) wrong += " " + std::to_string(outcomes) + " outcome records;";
    KELNO_TRY(auto outcome, journal::recorded_outcome(s, "parked"));
    if (outcome != std::optional<std::string>("canceled")) wrong += " the outcome is " + outcome.value_or("none") + ";";
    KELNO_TRY(auto lease, s.meta_get("runlease:parked"));
    if (lease) wrong += " the lease is held: " + *lease + ";";
    return wrong;
  });
  return ended ? *ended : " " + ended.error().to_string();
}

// What a reader makes of each of `runs`: its outcome on record, and
// whether run_verify vouches for its journal ("NOT verified" and the report
// when it does not).
inline std::string run_reading(const std::shared_ptr<cal::KelnoFacade>& facade, const std::vector<std::string>& runs) {
  std::string out;
  for (const std::string& run_id : runs) {
    auto outcome = facade->with_store([&](store::Kelno& s) { return journal::recorded_outcome(s, run_id); });
    out += run_id + ": " + (outcome ? outcome->value_or("no outcome") : "outcome unread: " + outcome.error().to_string());
    const std::string unverified = run_verified(facade, run_id);
    out += unverified.empty() ? ", verified; " : ", NOT verified:" + unverified + "; ";
  }
  return out;
}

inline auto reads(std::vector<std::string> runs) {
  return [runs = std::move(runs)](const std::shared_ptr<cal::KelnoFacade>& facade) { return run_reading(facade, runs); };
}

inline core::Result<void> fork_done(const std::shared_ptr<cal::KelnoFacade>& facade, const testing::WriteTemplate&) {
  return with_runner(facade, [&](const runner::Runner& r) {
    auto seed = r.fork("done", 1, "forked", std::nullopt, runner::RunOptions{});
    return seed ? core::Result<void>{} : run_result(std::unexpected(seed.error()));
  });
}

}  // namespace kelno::run::crash_test
