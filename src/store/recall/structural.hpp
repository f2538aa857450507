#pragma once
// Structural recall (what the memory currently holds about a subject, from
// the triple index, newest first) and as-of reads on two time axes: the
// world axis (what was true at an instant, by validity times) and the
// knowledge axis (what the memory knew at an instant, along the supersedes
// links).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record/deserialized_grain.hpp"
#include "store/db.hpp"
#include "store/recall/readable_ns.hpp"

namespace kelno::store {

class Kelno;

enum class Axis : std::uint8_t { World, Knowledge };

// Trimmed, ASCII case-insensitive "world" / "knowledge"; empty is world.
std::optional<Axis> parse_axis(std::string_view text);

// Records one recall event, with the addresses it answered, in the handle's
// telemetry buffer (no-op without telemetry). Never fails.
void record_recall_event(Kelno& store, std::string_view ns, const std::optional<std::string>& subject,
                         const std::optional<std::string>& relation, const std::optional<std::string>& query,
                         std::span<const core::Hash> answered,
                         std::chrono::steady_clock::time_point start);
void record_recall_event(Kelno& store, std::string_view ns, const std::optional<std::string>& subject,
                         const std::optional<std::string>& relation, const std::optional<std::string>& query,
                         std::span<const core::DeserializedGrain> answered,
                         std::chrono::steady_clock::time_point start);

Result<std::vector<core::DeserializedGrain>> recall_raw(Kelno& store, std::string_view ns,
                                                        std::string_view subject,
                                                        const std::optional<std::string>& relation,
                                                        std::size_t limit);
Result<std::vector<core::DeserializedGrain>> recall(Kelno& store, std::string_view ns, std::string_view subject,
                                                    const std::optional<std::string>& relation,
                                                    std::size_t limit);

// On the knowledge axis the version known at `at` is found by walking back
// along `supersedes`, which may lead into another namespace: a version
// `readable` refuses makes the answer empty, and the version returned
// passes its own namespace's egress.
Result<std::optional<core::DeserializedGrain>> entity_at(Kelno& store, std::string_view ns,
                                                         std::string_view subject, std::string_view relation,
                                                         std::int64_t at, Axis axis, const ReadableNs& readable);
Result<std::vector<std::pair<std::string, core::DeserializedGrain>>> entity_at_scoped(
    Kelno& store, std::span<const std::string> namespaces, std::string_view subject, std::string_view relation,
    std::int64_t at, Axis axis, const ReadableNs& readable);
Result<std::vector<core::DeserializedGrain>> recall_at(Kelno& store, std::string_view ns, std::string_view subject,
                                                       const std::optional<std::string>& relation,
                                                       std::size_t limit, std::int64_t at, Axis axis,
                                                       const ReadableNs& readable);

}  // namespace kelno::store
