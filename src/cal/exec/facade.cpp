/*
 * Supplies the fallback answers for the facade operations a store may leave alone, and the two
 * ways to build a governance failure. The fallbacks touch no store, except cal_add_with_options,
 * which goes through the virtual cal_add and so writes like a plain add.
 */
#include "cal/exec/facade.hpp"

namespace kelno::cal {

CalStoreFacade::~CalStoreFacade() = default;

core::Result<AddResult> CalStoreFacade::cal_add_with_options(std::string_view grain_type, const core::Json& fields,
                                                             const AddOptions& /*options*/) const {
  // The options are ignored here, so they take effect only in an implementation that overrides
  // this. A failed add returns before a result is built.
  KELNO_TRY(core::Hash hash, cal_add(grain_type, fields));
  return AddResult{hash, {}, 0};
}

core::Result<AccumulateResult> CalStoreFacade::cal_accumulate(std::string_view /*grain_type*/,
                                                              const AccumulateTarget& /*target*/,
                                                              const std::vector<std::pair<std::string, double>>& /*deltas*/,
                                                              const core::Json& /*set_fields*/) const {
  return std::unexpected(core::KelnoError::internal("accumulate not available"));
}

CalCapabilities CalStoreFacade::describe_capabilities() const { return {}; }

std::vector<core::Json> CalStoreFacade::describe_grain_types() const { return {}; }

std::vector<FieldInfo> CalStoreFacade::describe_fields(std::optional<core::GrainType> /*kind*/) const { return {}; }

core::Result<std::vector<std::size_t>> CalStoreFacade::rerank_passages(std::string_view /*query*/,
                                                                       const std::vector<std::string>& /*passages*/,
                                                                       std::size_t count) const {
  // The identity order: count 3 gives 0, 1, 2 and count 0 an empty list. The passages are not
  // looked at, so the caller must keep count within their number.
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  return order;
}

core::Result<ErasureProof> CalStoreFacade::cal_forget_scope(std::string_view /*scope*/) const {
  return std::unexpected(core::KelnoError::internal("destructive operations not available"));
}

RecallPushdown CalStoreFacade::recall_pushdown() const { return {}; }

GovernanceError GovernanceError::of(core::KelnoError error) {
  // The text is rendered first, because the error is moved into the result on the next line.
  std::string text = error.to_string();
  return {std::move(text), std::move(error)};
}

GovernanceError GovernanceError::message(std::string text) { return {std::move(text), std::nullopt}; }

GovernanceHost::~GovernanceHost() = default;

}  // namespace kelno::cal
