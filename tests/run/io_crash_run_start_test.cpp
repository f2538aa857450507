// The checks the crash test holds a run's start to see the faults they are
// there for: a start stored in two writes (its id claimed, then its
// manifest), and a run's end that leaves the run's slots held.
#include <gtest/gtest.h>

#include <string>

#include "run/crash_harness.hpp"
#include "run/crash_run_start.hpp"
#include "run/manifest/persist.hpp"
#include "run/manifest/resolve.hpp"
#include "store/crash_vfs.hpp"

namespace kelno::run::crash_test {
namespace {

using store::testing::CrashKind;

// The claim of the id committed on its own, then the manifest and its link
// in a write of their own: a crash between leaves an id no start may take
// and no resume can drive.
core::Result<void> claim_then_manifest(const std::shared_ptr<cal::KelnoFacade>& facade,
                                       const testing::WriteTemplate&) {
  return with_runner(facade, [](const runner::Runner& r) -> core::Result<void> {
    const core::Hash plan = chain_address({"only"});
    auto graph = r.load_plan(plan);
    if (!graph) return run_result(std::unexpected(graph.error()));
    return r.facade()->with_store([&](store::Kelno& s) -> core::Result<void> {
      auto resolved = manifest::resolve(s, {"team", kStarted, plan, &*graph, kRunPrincipal, {}, std::nullopt,
                                            core::Json{{"q", "tea"}}, false});
      if (!resolved) return run_result(std::unexpected(resolved.error()));
      KELNO_TRY(const bool claimed, s.meta_cas(manifest::run_claim_key(kStarted), std::nullopt, kRunPrincipal));
      if (!claimed) return std::unexpected(core::KelnoError::storage("claimed already"));
      KELNO_TRY_VOID(manifest::persist_with_input(*resolved, s, "team", std::nullopt, std::nullopt, 1700000500000));
      return {};
    });
  });
}

TEST_F(CrashEnvironment, CrashTestFailsAClaimCommittedApartFromItsManifest) {
  const testing::WriteTemplate t(false);
  const StartCase start{{"only"}, false};
  const CrashVerb verb = {.name = "a run id claimed, then its manifest apart",
                          .run = {},
                          .retried = true,
                          .crashed_state = start_whole_or_absent,
                          .on_facade = claim_then_manifest,
                          .prepare_on_facade = plan_to_start(start),
                          .retry = start_or_resume(start)};
  const Reference ref = clean_run(t, verb);
  std::string seen;
  for (std::uint64_t n : crash_points(ref.calls, true)) seen += crash_once(t, verb, ref, n, CrashKind::Drop);
  EXPECT_NE(seen.find("left no manifest link, but the claim of its id"), std::string::npos) << seen;
}

// A run driven to its end whose slot is then written again, as a slot given
// back in a write after the run's end leaves it when the crash comes
// between the two.
TEST_F(CrashEnvironment, CrashTestFailsASlotHeldPastTheRunsEnd) {
  const testing::WriteTemplate t(false);
  const StartCase start{{"only"}, true};
  const CrashVerb verb = {
      .name = "a run's end, then its slot taken again",
      .run = {},
      .on_facade =
          [start](const std::shared_ptr<cal::KelnoFacade>& facade,
                  const testing::WriteTemplate& t) -> core::Result<void> {
            KELNO_TRY_VOID(start_run(start)(facade, t));
            return facade->with_store([](store::Kelno& s) {
              return s.meta_put("runslot:mem:0", R"({"holder":"started","fence":0,"until_ms":1700001100000})");
            });
          },
      .prepare_on_facade = plan_to_start(start),
      .finished_state = started_ended};
  const Reference ref = clean_run(t, verb);
  const std::string seen = crash_once(t, verb, ref, 0, CrashKind::Drop);
  EXPECT_NE(seen.find("returned success but left: still held: runslot:mem:0"), std::string::npos) << seen;
}

}  // namespace
}  // namespace kelno::run::crash_test
