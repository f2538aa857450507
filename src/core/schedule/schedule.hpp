#pragma once
// When clocked triggers are due: interval and polling periods, cron schedules
// in a time zone, single instants; and the authoring check that refuses a
// declaration that could never fire. Instants are signed epoch milliseconds.
//
// DST rules of the local search (schedule triggers with a zone):
// - a wall-clock time that exists once or twice takes its earlier instant,
//   so a time inside the repeated hour fires once, in its first pass;
// - a wall-clock time skipped when clocks go forward moves to the first
//   existing time after the gap (at most 3600 s later) and fires there.
// The next due instant is the first such instant strictly after `after`.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/grain/trigger.hpp"
#include "core/schedule/cron.hpp"
#include "core/schedule/trigger_error.hpp"

namespace kelno::core::schedule {

template <class T>
using TriggerResult = std::expected<T, TriggerError>;

// TRG-E006 with the cron text as the schedule and the parser's message.
TriggerResult<CronSpec> parse_cron(std::string_view text);

// config["int:timezone"] when it is a string other than "utc" in any case.
std::optional<std::string> trigger_zone(const Trigger& trigger);

TriggerResult<std::optional<std::int64_t>> next_due_after(const Trigger& trigger,
                                                          std::int64_t after);

TriggerResult<std::optional<std::int64_t>> advance_after_firing(const Trigger& trigger,
                                                                std::int64_t fired,
                                                                std::int64_t now);

// "2025-01-06T09:00:00-05:00 America/New_York" for a schedule trigger with a
// known zone; none otherwise.
std::optional<std::string> render_local(const Trigger& trigger, std::int64_t instant);

// Reads a stored predicate as a CAL condition and gives the field names it
// references (for a composite gate: the member aliases). The condition
// reader lives above core, so the caller that has it passes it in.
using PredicateReader =
    std::function<TriggerResult<std::vector<std::string>>(const nlohmann::json& predicate)>;

// The authoring check. Without a reader a predicate is checked for the
// outer shape of a stored condition only, and composite member references
// cannot be checked.
TriggerResult<void> validate(const Trigger& trigger, const PredicateReader& read_predicate = {});

}  // namespace kelno::core::schedule
