/*
 * Reads, writes and orders checkpoints. from_json checks the ranges that the writers' casts to 32
 * bits depend on, so a checkpoint read from JSON is written back without loss. The list functions
 * apply the same reader and writer to each element.
 */
#include "loop/records/checkpoint.hpp"

#include <algorithm>
#include <limits>

#include "core/json/debug_quote.hpp"

namespace kelno::loop {
namespace {

constexpr std::string_view kExpected =
    R"(checkpoint: expected milliseconds or {"after_ms"|"after_runs"|"after_grains": n})";

JsonError fail(std::string message) { return JsonError(std::move(message)); }

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

JsonResult<Checkpoint> Checkpoint::from_json(const BufferedJson& value) {
  if (value.is_number()) {
    const auto* u = value.if_unsigned();
    // A larger value would turn negative in the cast below and break the rule that amounts are
    // never negative.
    if (u == nullptr || *u > kI64Max) return std::unexpected(fail("checkpoint: a bare number is non-negative milliseconds"));
    return after_ms(static_cast<std::int64_t>(*u));
  }
  const auto* members = value.if_object();
  // Exactly one member is required, so an object naming both after_ms and after_runs is refused
  // instead of one being picked.
  if (members == nullptr || members->size() != 1) return std::unexpected(fail(std::string(kExpected)));
  const auto& [key, amount_json] = members->front();
  const auto* amount = amount_json.if_unsigned();
  // The amount is checked before the key, so an unknown unit with a text as its amount is reported
  // for the amount.
  if (amount == nullptr) return std::unexpected(fail("checkpoint: " + key + " takes a non-negative integer"));
  if (key == "after_ms") {
    if (*amount > kI64Max) return std::unexpected(fail("checkpoint: after_ms out of range"));
    return after_ms(static_cast<std::int64_t>(*amount));
  }
  if (key == "after_runs" || key == "after_grains") {
    // 4294967295 is the largest count accepted; 4294967296 would become 0 in the writers' cast.
    if (*amount > kU32Max) return std::unexpected(fail("checkpoint: " + key + " out of range"));
    return Checkpoint{key == "after_runs" ? Kind::AfterRuns : Kind::AfterGrains, static_cast<std::int64_t>(*amount)};
  }
  return std::unexpected(
      fail("checkpoint: unknown unit " + core::quote_debug(key) + " (expected after_ms, after_runs or after_grains)"));
}

Json Checkpoint::to_json() const {
  switch (kind) {
    // A time point read as {"after_ms": 5} is written as the bare 5, which from_json reads back to
    // the same value.
    case Kind::AfterMs: return Json(amount);
    case Kind::AfterRuns: return Json{{"after_runs", static_cast<std::uint32_t>(amount)}};
    case Kind::AfterGrains: return Json{{"after_grains", static_cast<std::uint32_t>(amount)}};
  }
  // Reached only if kind holds a value outside the enumeration.
  return Json(amount);
}

// Has to stay in step with to_json, case by case, for both trees to hold the same value.
OrderedJson Checkpoint::to_ordered_json() const {
  switch (kind) {
    case Kind::AfterMs: return OrderedJson(amount);
    case Kind::AfterRuns: return OrderedJson{{"after_runs", static_cast<std::uint32_t>(amount)}};
    case Kind::AfterGrains: return OrderedJson{{"after_grains", static_cast<std::uint32_t>(amount)}};
  }
  return OrderedJson(amount);
}

JsonResult<std::vector<Checkpoint>> read_checkpoints(const BufferedJson& value) {
  return rec::read_list<Checkpoint::from_json>(value);
}

JsonResult<std::optional<Checkpoint>> read_opt_checkpoint(const BufferedJson& value) {
  return rec::read_optional<Checkpoint::from_json>(value);
}

Json checkpoints_json(const std::vector<Checkpoint>& list) {
  Json out = Json::array();
  for (const auto& c : list) out.push_back(c.to_json());
  return out;
}

void sort_schedule(std::vector<Checkpoint>& list) {
  // Sorting puts equal checkpoints side by side, which unique needs: 3 runs, 5 ms, 3 runs becomes
  // 5 ms, 3 runs.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace kelno::loop
