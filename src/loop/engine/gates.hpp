#pragma once
// Whether a pass goes on: the new activity since the last pass, the host's
// minimums and staleness bound, and the policy's cadence.
#include <cstdint>
#include <optional>
#include <string_view>

#include "loop/engine/new_since.hpp"
#include "loop/engine/run_result.hpp"
#include "loop/records/loop_persisted.hpp"
#include "loop/records/policy.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

struct RunOptions;

// Facts, events, tools and observations new in the window (see NewSince),
// outside the loop's and the agent namespaces.
LoopResult<NewCounts> count_new(const SubstrateRead& substrate, const NewSince& since);
// The same for the grains created after `watermark_ms` (everything when
// unset).
LoopResult<NewCounts> count_new(const SubstrateRead& substrate, std::optional<std::int64_t> watermark_ms);

// Absent when due; otherwise cadence_not_due.
std::optional<SkipReason> cadence_gate(const Policy& policy, std::optional<std::int64_t> last_run_ms,
                                       const NewCounts& counts, std::int64_t now_ms);

// "<digits><d|h|m|s>" after trimming, in milliseconds. Any other text, and
// a value beyond the signed 64-bit range, is as if nothing were given.
std::optional<std::int64_t> parse_if_stale(std::string_view text);

// The gates of one pass in their order; absent means run.
std::optional<SkipReason> pass_gate(const RunOptions& options, const Policy& policy, const LoopState& state,
                                    const NewCounts& counts, std::int64_t now_ms);

}  // namespace kelno::loop
