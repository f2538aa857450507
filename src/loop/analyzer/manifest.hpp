#pragma once
// How an analyzer declares itself: identity, parameters, the capabilities
// the memory view must offer, and policy hints. A manifest is built when
// its analyzer is constructed and never changes afterwards.
//
// Host configuration is keyed by the whole id; host policy (deny list,
// auto-apply grants, severity floors) by the prefix before the first "/".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "loop/analyzer/param_spec.hpp"
#include "loop/records/loop_result.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

// Shown in listings; nothing decides by it.
enum class Tier : std::uint8_t { T0, T1, T2 };
// Where an analyzer's logic comes from. The engine derives each finding's
// origin from it and leaves Command analyzers out of replays.
enum class TrustClass : std::uint8_t { Builtin, Command, Llm };

inline constexpr std::array<std::string_view, 3> kCapabilityNames = {"forks", "telemetry", "embeddings"};
inline constexpr std::array<std::string_view, 3> kTierNames = {"T0", "T1", "T2"};
inline constexpr std::array<std::string_view, 3> kTrustClassNames = {"Builtin", "Command", "Llm"};

constexpr std::string_view name(Capability v) { return kCapabilityNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name(Tier v) { return kTierNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name(TrustClass v) { return kTrustClassNames[static_cast<std::size_t>(v)]; }

struct AnalyzerManifest {
  std::string id;
  std::string title;
  std::string description;
  std::vector<Capability> requires_caps;  // checked in this order
  std::vector<ParamSpec> params;          // declaration order, names unique
  bool auto_apply_eligible = false;
  bool default_on = true;
  Tier tier = Tier::T0;
  TrustClass trust_class = TrustClass::Builtin;

  // Checks `overrides` (a JSON object; null counts as empty) against the
  // declared parameters and returns the map holding one entry per declared
  // parameter: the override exactly as given where one passes, the default
  // otherwise. Every refusal is LOP-E031; unknown keys are reported first
  // (the smallest in byte order), then the first failing value in
  // declaration order.
  LoopResult<ParamMap> resolve_params(const core::Json& overrides) const;

  // The prefix of the id before the first "/" (all of it when there is none).
  std::string_view policy_key() const;

  friend bool operator==(const AnalyzerManifest&, const AnalyzerManifest&) = default;
};

}  // namespace kelno::loop
