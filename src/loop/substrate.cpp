/*
 * Fallback answers for a substrate that does not override these operations. The op-log pair
 * reports an empty log that holds no cursor, and the others fall back on the simpler pure virtual
 * calls.
 */
#include "loop/substrate.hpp"

namespace kelno::loop {

SubstrateRead::~SubstrateRead() = default;

LoopResult<std::optional<OpCursor>> SubstrateRead::newest_op() const { return std::optional<OpCursor>{}; }

LoopResult<bool> SubstrateRead::holds_op(const OpCursor& cursor) const {
  (void)cursor;
  return false;
}

LoopResult<core::Json> Substrate::load_state_for(std::span<const std::string_view> keys) const {
  (void)keys;
  return load_state();
}

LoopResult<std::vector<std::string>> Substrate::put_grains(std::span<const GrainSpec> specs) const {
  std::vector<std::string> out;
  out.reserve(specs.size());
  for (const GrainSpec& spec : specs) {
    // One write per spec, in input order, so out[i] is the address of specs[i].
    auto address = put_grain(spec);
    if (!address) return std::unexpected(std::move(address).error());
    out.push_back(std::move(*address));
  }
  return out;
}

LoopResult<std::vector<core::Json>> Substrate::execute_proposal(std::string_view cal, const ProposalRun& run) const {
  (void)run;
  return execute_cal(cal);
}

}  // namespace kelno::loop
