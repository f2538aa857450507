#pragma once
// The memory as it looked at one instant: every grain created after the
// cut-off is hidden from the grain reads. Heads, telemetry and tool evalsets
// are not time-indexed and pass through as they are today; plan rehearsal
// is never run under a view (its journaled runs are not cut), so it always
// answers that nothing was rehearsed. Filtering happens in memory after the
// inner read.
#include <cstdint>

#include "loop/substrate.hpp"

namespace kelno::loop {

class PrefixView final : public SubstrateRead {
 public:
  // `inner` must outlive the view.
  PrefixView(const SubstrateRead& inner, std::int64_t cut_ms) : inner_(inner), cut_ms_(cut_ms) {}

  std::int64_t cut_ms() const { return cut_ms_; }

  CapabilitySet capabilities() const override;
  LoopResult<std::vector<GrainRecord>> grains_of_type(std::string_view grain_type, std::optional<std::string_view> ns,
                                                      const GrainQuery& query) const override;
  LoopResult<std::optional<GrainRecord>> grain(std::string_view address) const override;
  LoopResult<std::vector<HeadGroup>> heads(std::optional<std::string_view> ns) const override;
  LoopResult<std::optional<TelemetryView>> telemetry(std::optional<std::string_view> ns) const override;
  LoopResult<void> validate_plan(const core::Json& plan) const override;
  LoopResult<std::optional<std::string>> tool_evalset(std::string_view tool_name) const override;
  LoopResult<std::optional<std::vector<float>>> embed(std::string_view text) const override;
  LoopResult<std::optional<std::string>> address_of(const GrainSpec& spec) const override;
  LoopResult<std::optional<core::Json>> plan_replay(std::string_view incumbent_plan,
                                                    const core::Json& candidate) const override;

 private:
  const SubstrateRead& inner_;
  std::int64_t cut_ms_;
};

}  // namespace kelno::loop
