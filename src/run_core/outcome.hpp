#pragma once
// The small values that pass between the step machine, the run driver, the
// manifest and the journal: how a run ended, what happened to an edge, how
// an incoming edge resolved, what kind an effect is and what it returned.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"
#include "run_core/budget_axis.hpp"
#include "run_core/fail_cause.hpp"

namespace kelno::run_core {

// --- RunOutcome ----------------------------------------------------------
// JSON: "Completed", or {"Variant": {fields}}; read also from
// {"Completed": null} and from a field array in place of the field object.

struct RunOutcome {
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Stalled {
    std::string node;
    friend bool operator==(const Stalled&, const Stalled&) = default;
  };
  struct Failed {
    std::string node;
    std::string detail;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Canceled {
    std::string by;
    std::string reason;
    friend bool operator==(const Canceled&, const Canceled&) = default;
  };
  struct BudgetExhausted {
    BudgetAxis axis = BudgetAxis::Supersteps;
    friend bool operator==(const BudgetExhausted&, const BudgetExhausted&) = default;
  };
  using Variant = std::variant<Completed, Stalled, Failed, Canceled, BudgetExhausted>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, RunOutcome> && std::is_constructible_v<Variant, V>)
  RunOutcome(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  Variant value;
  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

core::Json run_outcome_to_json(const RunOutcome& outcome);
core::JsonResult<RunOutcome> read_run_outcome(const core::BufferedJson& value);
// The host-facing text: Completed, or `Failed { node: "a", detail: "x" }`.
std::string run_outcome_text(const RunOutcome& outcome);

// --- unit enumerations: JSON is the variant name -------------------------

enum class EdgeOutcome : std::uint8_t { Fired, CondFalse, CycleExhausted, DeadPath };
enum class EdgeRes : std::uint8_t { Fired, Dead };
// Tool sorts before Llm in journal keys.
enum class EffectKind : std::uint8_t { Tool, Llm };

std::string_view edge_outcome_name(EdgeOutcome outcome);
std::string_view edge_res_name(EdgeRes res);
std::string_view effect_kind_name(EffectKind kind);
core::JsonResult<EdgeOutcome> read_edge_outcome(const core::BufferedJson& value);
core::JsonResult<EdgeRes> read_edge_res(const core::BufferedJson& value);
core::JsonResult<EffectKind> read_effect_kind(const core::BufferedJson& value);

// --- EffectOutcome -------------------------------------------------------
// No JSON form of its own: the journal stores its parts under its own keys.

struct EffectUsage {
  std::uint64_t journal_bytes = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t usd_micros = 0;
  friend bool operator==(const EffectUsage&, const EffectUsage&) = default;
};

struct EffectOutcome {
  struct Success {
    core::Json value;
    EffectUsage usage;
    friend bool operator==(const Success&, const Success&) = default;
  };
  // A failed effect's tokens and cost are not tracked, only its journal bytes.
  struct Failure {
    FailCause cause = FailCause::Unknown;
    std::string detail;
    std::uint64_t journal_bytes = 0;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  using Variant = std::variant<Success, Failure>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, EffectOutcome> && std::is_constructible_v<Variant, V>)
  EffectOutcome(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  Variant value;
  friend bool operator==(const EffectOutcome&, const EffectOutcome&) = default;
};

}  // namespace kelno::run_core
