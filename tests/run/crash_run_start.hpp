#pragma once
// run_start and run_resume as the module calls them, for the crash test: a
// runner over the memory's facade, bound to a principal holding the run
// verbs, driving the run to its end (or its first ask) on the calling
// thread, with four pool workers as the module's.
//
// Both are several transactions (the start's claim, its manifest and input
// in one, then each record the drive journals, then the run's end), so a
// crash at any step must leave what a retry finishes: the start either
// stored whole or not at all, a second start refused once it is stored,
// and `run_resume` ending the run as a clean drive would, its journal
// verifying, its lease and slots given back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/workflow.hpp"
#include "run/crash_harness.hpp"
#include "run/crash_run_verbs.hpp"
#include "run/journal/recorded_outcome.hpp"
#include "run/manifest/persist.hpp"
#include "run/runner/runner.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"

namespace kelno::run::crash_test {

inline constexpr const char* kStarted = "started";

// The address chain_plan stores a plan of `nodes` under.
inline core::Hash chain_address(const std::vector<std::string>& nodes) {
  core::Workflow wf(nodes);
  for (std::size_t i = 1; i < nodes.size(); ++i)
    wf.edges.push_back({nodes[i - 1], nodes[i], std::nullopt, std::nullopt});
  wf.common().namespace_ = "team";
  wf.common().created_at = 100;
  auto record = wf.serialize_dyn();
  return record ? record->hash : core::Hash(core::Hash::Bytes{});
}

// How a start is made: the nodes of its plan (a chain of host tools) and
// whether the input is stored as a grain of its own, the runs of the
// memory and of the principal capped so that the start takes slots.
struct StartCase {
  std::vector<std::string> nodes;
  bool apart = false;

  runner::RunOptions options() const {
    // As the module's run_start and run_resume set them.
    runner::RunOptions options;
    options.pool_workers = 4;
    if (apart) {
      options.harness_in_run_ns = true;
      options.slot_caps = {1, 1};
    }
    return options;
  }
};

// The grants a start needs and the plan it runs.
inline std::function<void(const std::shared_ptr<cal::KelnoFacade>&)> plan_to_start(const StartCase& c) {
  return [c](const std::shared_ptr<cal::KelnoFacade>& facade) {
    auto plan = facade->with_store([&](store::Kelno& s) { return chain_plan(s, c.nodes, ""); });
    ASSERT_TRUE(plan);
    ASSERT_EQ(*plan, chain_address(c.nodes));
    auto granted = facade->cal_grant(kRunPrincipal, {"read", "write", "run.execute"}, {"team"}, std::nullopt);
    ASSERT_TRUE(granted) << granted.error().to_string();
  };
}

inline core::Result<void> completed(const run_core::RunResult<runner::RunSession>& session) {
  if (!session) return run_result(std::unexpected(session.error()));
  const auto* finished = std::get_if<runner::RunSession::Finished>(&session->value);
  if (finished != nullptr && std::holds_alternative<run_core::RunOutcome::Completed>(finished->outcome.value))
    return {};
  return std::unexpected(core::KelnoError::storage("not completed: " + runner::run_session_json(*session)));
}

inline FacadeRun start_run(const StartCase& c) {
  return [c](const std::shared_ptr<cal::KelnoFacade>& facade, const testing::WriteTemplate&) {
    return with_runner(facade, [&](const runner::Runner& r) {
      return completed(r.start(chain_address(c.nodes), kStarted, core::Json{{"q", "tea"}}, c.options()));
    });
  };
}

// What the host does after a start a crash failed: the same call, and when
// that answers that the run is stored already, run_resume.
inline FacadeRun start_or_resume(const StartCase& c) {
  return [c](const std::shared_ptr<cal::KelnoFacade>& facade, const testing::WriteTemplate&) {
    return with_runner(facade, [&](const runner::Runner& r) -> core::Result<void> {
      auto started = r.start(chain_address(c.nodes), kStarted, core::Json{{"q", "tea"}}, c.options());
      if (started || started.error().to_string().find("already exists — resume it or fork") == std::string::npos)
        return completed(started);
      return completed(r.resume_run(kStarted, c.options(), true));
    });
  };
}

// What a crash leaves of a start, before anything retries it: the claim of
// the id, the manifest, its link and the input all stored, or none of them
// (no grain of the run in either namespace). Empty when so.
inline std::string start_whole_or_absent(store::Kelno& s) {
  auto claim = s.meta_get(manifest::run_claim_key(kStarted));
  if (!claim) return "an unreadable claim: " + claim.error().to_string();
  auto loaded = manifest::load_run(s, kStarted);
  if (!loaded && !manifest::no_such_run(loaded.error()))
    return "a run that does not load" + std::string(*claim ? "" : " and no claim") + ": " +
           loaded.error().to_string();
  if (loaded) return *claim ? "" : "a manifest without the claim of its id";
  std::string left;
  if (*claim) left += " the claim of its id;";
  for (const char* ns : {"team", "agent:harness"}) {
    auto grains = store::run_grains(s, ns, kStarted, 0, 10);
    if (!grains) return "unreadable grains of the run: " + grains.error().to_string();
    if (!grains->empty()) left += " " + std::to_string(grains->size()) + " grains of the run in " + ns + ";";
  }
  return left.empty() ? "" : "no manifest link, but" + left;
}

// What a run driven to its end leaves, whatever a retry journaled of its
// own: the run ended `outcome` with its one outcome record, its journal
// verifying, its lease and slots given back, and its id claimed, so that
// a second start is refused. Empty when so.
inline std::string run_ended(const std::shared_ptr<cal::KelnoFacade>& facade, const std::string& run_id,
                             const std::string& outcome = "completed") {
  auto rows = facade->with_store([&](store::Kelno& s) -> core::Result<std::string> {
    std::string wrong;
    KELNO_TRY(auto grains, store::run_grains(s, "agent:harness", run_id, 0, 100));
    std::size_t outcomes = 0;
    for (const store::RunGrain& g : grains)
      outcomes += g.grain.get_str("observation_kind") == std::optional<std::string_view>("run_outcome");
    if (outcomes != 1) wrong += " " + std::to_string(outcomes) + " outcome records;";
    KELNO_TRY(auto recorded, journal::recorded_outcome(s, run_id));
    if (recorded != std::optional(outcome)) wrong += " the outcome is " + recorded.value_or("none") + ";";
    KELNO_TRY(auto held, s.db().query("SELECT k, v FROM meta WHERE k LIKE 'runlease:%' OR k LIKE 'runslot:%'", {}));
    for (const auto& row : held)
      wrong += " still held: " + std::string(row.text(0).value_or("")) + " " + std::string(row.text(1).value_or("")) +
               ";";
    KELNO_TRY(auto claim, s.meta_get(manifest::run_claim_key(run_id)));
    if (!claim) wrong += " its id is not claimed;";
    return wrong;
  });
  std::string wrong = rows ? *rows : " " + rows.error().to_string();
  auto checked = with_runner(facade, [&](const runner::Runner& r) -> core::Result<void> {
    auto report = r.verify(run_id);
    if (!report) wrong += " run_verify: " + report.error().to_string() + ";";
    else if (!report->verified) wrong += " run_verify: " + runner::verify_report_json(*report) + ";";
    auto again = r.start(chain_address({"first"}), run_id, core::Json::object(), runner::RunOptions{});
    if (again || again.error().to_string().find("already exists — resume it or fork") == std::string::npos)
      wrong += " a second start was not refused as the run's;";
    return {};
  });
  if (!checked) wrong += " " + checked.error().to_string();
  return wrong;
}

// "parked", a run waiting on its client node "ask", answered by its
// responder: a resume drives it to its end.
inline void answered_run(const std::shared_ptr<cal::KelnoFacade>& facade, bool pause = false) {
  auto plan = facade->with_store([](store::Kelno& s) { return chain_plan(s, {"ask", "after"}, "ask"); });
  ASSERT_TRUE(plan);
  auto parked = with_runner(
      facade,
      [&](const runner::Runner& r) -> core::Result<void> {
        KELNO_TRY_VOID(
            r.facade()->cal_grant(kRunPrincipal, {"read", "write", "run.execute"}, {"team"}, std::nullopt));
        KELNO_TRY_VOID(r.facade()->cal_grant(kResponder, {"read", "run.respond"}, {"team"}, std::nullopt));
        auto started = r.start(*plan, "parked", core::Json::object(), runner::RunOptions{});
        return started ? core::Result<void>{} : run_result(std::unexpected(started.error()));
      },
      std::nullopt);
  ASSERT_TRUE(parked) << parked.error().to_string();
  if (pause) {
    auto requested = with_runner(facade, [](const runner::Runner& r) {
      auto receipt = r.pause("parked", kRunPrincipal, "a look first");
      return receipt ? core::Result<void>{} : run_result(std::unexpected(receipt.error()));
    });
    ASSERT_TRUE(requested) << requested.error().to_string();
  }
  const std::string ask = parked_ask(*facade);
  ASSERT_FALSE(ask.empty());
  auto answered = with_runner(
      facade,
      [&](const runner::Runner& r) {
        return run_result(r.respond("parked", ask, core::Json{{"answer", "yes"}}, false, kResponder));
      },
      kResponder);
  ASSERT_TRUE(answered) << answered.error().to_string();
}

// "parked" paused by its principal while it waited, then answered and
// resumed: the answer closes its superstep and the run parks paused, so
// that the next resume releases the pause on record before it drives on.
inline void paused_run(const std::shared_ptr<cal::KelnoFacade>& facade) {
  answered_run(facade, true);
  auto paused = with_runner(facade, [](const runner::Runner& r) -> core::Result<void> {
    auto session = r.resume_run("parked", StartCase{}.options(), true);
    if (!session) return run_result(std::unexpected(session.error()));
    if (std::holds_alternative<runner::RunSession::Parked>(session->value)) return {};
    return std::unexpected(core::KelnoError::storage("not paused: " + runner::run_session_json(*session)));
  });
  ASSERT_TRUE(paused) << paused.error().to_string();
}

inline core::Result<void> resume_answered(const std::shared_ptr<cal::KelnoFacade>& facade,
                                          const testing::WriteTemplate&) {
  return with_runner(facade, [](const runner::Runner& r) {
    return completed(r.resume_run("parked", StartCase{}.options(), true));
  });
}

inline std::string started_ended(const std::shared_ptr<cal::KelnoFacade>& facade) {
  return run_ended(facade, kStarted);
}

// Each crashed at every call: the start's one transaction, and each write
// of the drive, is a window of a few calls that a sample may step over.
inline std::vector<CrashVerb> run_start_crash_verbs() {
  const StartCase module{{"only"}, false};
  const StartCase apart{{"only"}, true};
  return {
      {.name = "run_start",
       .run = {},
       .every_call = true,
       .retried = true,
       .crashed_state = start_whole_or_absent,
       .on_facade = start_run(module),
       .prepare_on_facade = plan_to_start(module),
       .retry = start_or_resume(module),
       .finished_state = started_ended},
      {.name = "run_start, its input stored apart, under slot caps",
       .run = {},
       .every_call = true,
       .retried = true,
       .crashed_state = start_whole_or_absent,
       .on_facade = start_run(apart),
       .prepare_on_facade = plan_to_start(apart),
       .retry = start_or_resume(apart),
       .finished_state = started_ended},
      {.name = "run_resume",
       .run = {},
       .every_call = true,
       .retried = true,
       .on_facade = resume_answered,
       .prepare_on_facade = [](const std::shared_ptr<cal::KelnoFacade>& f) { answered_run(f); },
       .finished_state = [](const std::shared_ptr<cal::KelnoFacade>& f) { return run_ended(f, "parked"); }},
      {.name = "run_resume of a paused run",
       .run = {},
       .retried = true,
       .on_facade = resume_answered,
       .prepare_on_facade = paused_run,
       .finished_state = [](const std::shared_ptr<cal::KelnoFacade>& f) { return run_ended(f, "parked"); }},
  };
}

}  // namespace kelno::run::crash_test
