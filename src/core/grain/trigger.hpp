#pragma once
// A trigger: the declaration that a workflow starts when something happens.
// The grain stores what it is given; `incoherence` is the rule that the
// authoring paths apply before they store one.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/grain/grain.hpp"
#include "core/record/deserialized_grain.hpp"

namespace kelno::core {

// Names are the record's texts; the order is fixed.
enum class TriggerKind : std::uint8_t {
  Interval,
  Schedule,
  Once,
  Polling,
  Memory,
  Webhook,
  Manual,
  Composite,
};
enum class TriggerConcurrency : std::uint8_t { Forbid, Allow, Replace };
enum class TriggerCatchup : std::uint8_t { Last, None, All };

// Exact, case-sensitive names; nothing is trimmed.
std::optional<TriggerKind> parse_trigger_kind(std::string_view name);
std::optional<TriggerConcurrency> parse_trigger_concurrency(std::string_view name);
std::optional<TriggerCatchup> parse_trigger_catchup(std::string_view name);
std::string_view as_str(TriggerKind kind);
std::string_view as_str(TriggerConcurrency concurrency);
std::string_view as_str(TriggerCatchup catchup);

class Trigger final : public GrainKind<Trigger, GrainType::Trigger> {
 public:
  // Copies the workflow reference as given; checks nothing.
  Trigger(TriggerKind kind, std::string workflow) : kind(kind), workflow(std::move(workflow)) {}

  TriggerKind kind;
  std::string workflow;  // content address, optionally with a scheme prefix
  std::optional<std::string> connector;
  std::optional<std::string> connector_tool;
  std::optional<std::string> scope;
  bool enabled = true;
  std::vector<std::string> dedup_key;
  std::optional<std::uint32_t> interval_secs;
  std::optional<std::string> cron;
  std::optional<std::int64_t> at_ms;
  std::optional<nlohmann::json> predicate;  // a JSON null is present
  std::map<std::string, std::string> members;
  std::optional<std::string> correlate;
  std::optional<std::int64_t> window_ms;
  TriggerConcurrency concurrency = TriggerConcurrency::Forbid;
  TriggerCatchup catchup = TriggerCatchup::Last;
  std::optional<nlohmann::json> config;  // "int:timezone" holds a schedule's zone
  std::optional<std::string> context_query;

  // The first contradiction between the kind and its fields, or none.
  std::optional<std::string> incoherence() const;

  Result<void> write_fields(GrainBody& body) const override;
};

// The workflow reference without surrounding white space and without one
// leading "grain:sha256:" or "sha256:" (ASCII case ignored), when something
// follows the prefix. The result is a view into `reference`.
std::string_view strip_grain_scheme(std::string_view reference);

// The typed read of a decoded trigger grain; ill-typed parts take the
// defaults of a new trigger. It does not check coherence.
Result<Trigger> to_trigger(const DeserializedGrain& grain);

}  // namespace kelno::core
