#pragma once
// Heartbeat configurations for schedulers the host already runs. The
// heartbeat only wakes the evaluator; the memory decides what is due on
// every tick, so the period is coarse: the greatest common divisor of the
// declared intervals, never below 60 seconds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trigger/evaluator.hpp"

namespace kelno::trigger::render {

struct RenderContext {
  std::string exe = "kelno";
  std::string db;
  std::string ns;
  std::string extra_args;
  std::uint64_t heartbeat_secs = 60;

  // "{exe} trigger run --db {db} --ns {ns}" plus " {extra_args}" (trimmed)
  // when that is not blank. Nothing is quoted here.
  std::string command_as(std::string_view executable) const;
};

// 60 unless an enabled schedule or once trigger is absent and enabled
// interval or polling triggers with a period exist: then the greatest
// common divisor of those periods, raised to 60.
std::uint64_t heartbeat_secs(const std::vector<Declaration>& declarations);
std::string cron_expression(std::uint64_t seconds);

// "cron", "launchd", "systemd" or "k8s-cronjob"; anything else TRG-E007.
TriggerResult<std::string> render(std::string_view target, const RenderContext& context);

}  // namespace kelno::trigger::render
