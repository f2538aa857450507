#pragma once
// The account of one superstep (DecisionRecord), of one decision-model fold
// of a transcript (FoldRecord), and the markers a model-driven node's flow
// holds while a fold turn (FoldInFlight) or a decision request
// (DecideInFlight) is outstanding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"
#include "run_core/outcome.hpp"

namespace kelno::run_core {

struct FoldRecord {
  std::string kind = "decide";
  std::uint32_t v = 1;
  std::string node;
  std::string task_path;  // empty for the run's own activation
  std::uint32_t attempt = 0;
  std::uint32_t seq = 0;  // effect_seq of the decision that chose the fold
  std::size_t from = 0;
  std::size_t to = 0;
  std::vector<std::size_t> kept;
  std::vector<std::size_t> truncated;
  std::vector<std::size_t> dropped;
  bool applied = false;
  std::optional<std::string> reason;     // present exactly when not applied
  std::optional<core::Json> provenance;  // present when the decision model answered
  friend bool operator==(const FoldRecord&, const FoldRecord&) = default;
};

// One edge the close resolved: its index, the destination's generation after
// the edge took effect, and the outcome. JSON: [edge, gen, "Fired"].
struct EdgeEntry {
  std::size_t edge = 0;
  std::uint32_t gen = 0;
  EdgeOutcome outcome = EdgeOutcome::Fired;
  friend bool operator==(const EdgeEntry&, const EdgeEntry&) = default;
};

struct NodeAttempt {  // [node index, attempt]
  std::size_t node = 0;
  std::uint32_t attempt = 0;
  friend bool operator==(const NodeAttempt&, const NodeAttempt&) = default;
};

struct Spawn {  // [task path, target node index]
  std::string path;
  std::size_t node = 0;
  friend bool operator==(const Spawn&, const Spawn&) = default;
};

struct TaskAttempt {  // [task path, attempt]
  std::string path;
  std::uint32_t attempt = 0;
  friend bool operator==(const TaskAttempt&, const TaskAttempt&) = default;
};

struct DecisionRecord {
  std::uint64_t superstep = 0;
  std::vector<EdgeEntry> edges;  // resolution order
  std::uint64_t clock_open_ms = 0;
  std::uint64_t clock_close_ms = 0;
  std::vector<NodeAttempt> dispatched;  // dispatch order
  std::vector<Spawn> spawns;
  std::vector<TaskAttempt> task_dispatched;
  std::optional<std::uint64_t> resumed_at;
  std::vector<FoldRecord> folds;
  friend bool operator==(const DecisionRecord&, const DecisionRecord&) = default;
};

struct FoldInFlight {
  std::size_t from = 0;
  std::size_t to = 0;  // exclusive
  std::uint32_t effect_seq = 0;
  friend bool operator==(const FoldInFlight&, const FoldInFlight&) = default;
};

struct DecideInFlight {
  // Which entries of the window from..to to keep, truncate or drop.
  struct Fold {
    std::size_t from = 0;
    std::size_t to = 0;
    std::uint32_t effect_seq = 0;
    friend bool operator==(const Fold&, const Fold&) = default;
  };
  // Which tools to offer the next model turn.
  struct Offer {
    std::uint32_t effect_seq = 0;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  using Variant = std::variant<Fold, Offer>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, DecideInFlight> && std::is_constructible_v<Variant, V>)
  DecideInFlight(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  Variant value;
  friend bool operator==(const DecideInFlight&, const DecideInFlight&) = default;
};

core::Json decision_record_to_json(const DecisionRecord& record);
core::JsonResult<DecisionRecord> read_decision_record(const core::BufferedJson& value);
core::Json fold_record_to_json(const FoldRecord& record);
core::JsonResult<FoldRecord> read_fold_record(const core::BufferedJson& value);
core::Json fold_in_flight_to_json(const FoldInFlight& fold);
core::JsonResult<FoldInFlight> read_fold_in_flight(const core::BufferedJson& value);
core::Json decide_in_flight_to_json(const DecideInFlight& decide);
core::JsonResult<DecideInFlight> read_decide_in_flight(const core::BufferedJson& value);

}  // namespace kelno::run_core
