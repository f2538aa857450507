#pragma once
// The steering verbs a host calls on a run no driver here is moving, as
// the module calls them, for the crash test: a steering input and a pause
// on a run parked on its ask, and a cancel of a run another driver holds
// (the marker alone: its drain is refused on that driver's lease). Each
// stores one record, and the run must read afterwards (its outcome, and
// whether run_verify vouches for its journal) as a clean call leaves it.
#include <memory>
#include <string>
#include <vector>

#include "run/crash_harness.hpp"
#include "run/crash_run_verbs.hpp"
#include "run/lease/run_lease.hpp"

namespace kelno::run::crash_test {

// "parked" held by a driver of another process, as a live drive holds it.
inline void parked_driven_elsewhere(const std::shared_ptr<cal::KelnoFacade>& facade) {
  runs_to_steer(facade);
  const std::string row = lease::write_lease_row(
      {"agent:other#elsewhere/1", 1, static_cast<std::int64_t>(kRetryAt) + lease::kDefaultTtlMs});
  auto held = facade->with_store([&](store::Kelno& s) { return s.meta_put("runlease:parked", row); });
  ASSERT_TRUE(held) << held.error().to_string();
}

inline std::vector<CrashVerb> steering_verbs() {
  const auto steer = [](std::function<core::Result<void>(const runner::Runner&)> verb) {
    return [verb = std::move(verb)](const std::shared_ptr<cal::KelnoFacade>& facade, const WriteTemplate&) {
      return with_runner(facade, verb);
    };
  };
  return {
      {.name = "run_input, on a parked run",
       .run = {},
       .on_facade = steer([](const runner::Runner& r) -> core::Result<void> {
         auto receipt = r.input("parked", "steer left", kRunPrincipal);
         return receipt ? core::Result<void>{} : run_result(std::unexpected(receipt.error()));
       }),
       .prepare_on_facade = runs_to_steer,
       .reading = reads({"parked"})},
      {.name = "run_pause, on a parked run",
       .run = {},
       .on_facade = steer([](const runner::Runner& r) -> core::Result<void> {
         auto receipt = r.pause("parked", kRunPrincipal, "a look first");
         if (!receipt) return run_result(std::unexpected(receipt.error()));
         if (receipt->already) return std::unexpected(core::KelnoError::storage("a pause was already requested"));
         return {};
       }),
       .prepare_on_facade = runs_to_steer,
       .reading = reads({"parked"})},
      // The marker is the whole verb: the run's driver ends it.
      {.name = "run_cancel's marker, the run driven elsewhere",
       .run = {},
       .on_facade = steer([](const runner::Runner& r) -> core::Result<void> {
         auto receipt = r.cancel("parked", kRunPrincipal, "stop it");
         if (!receipt) return run_result(std::unexpected(receipt.error()));
         if (receipt->status != "pending" || receipt->outcome)
           return std::unexpected(core::KelnoError::storage("not left to its driver: " +
                                                            runner::cancel_receipt_json(*receipt)));
         return {};
       }),
       .prepare_on_facade = parked_driven_elsewhere,
       .reading = reads({"parked"})},
  };
}

}  // namespace kelno::run::crash_test
