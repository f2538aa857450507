#pragma once
// The governance host a handle's CAL executor carries: RUN LOOP, APPROVE,
// REJECT, APPLY, ROLLBACK and the loop DESCRIBE reads run the same loop
// surface as the host's own methods, as the handle's actor.
//
//   RUN LOOP   a pass under the default policy with no model legs
//   APPROVE    approve with the declared scopes omitted (admin)
//   REJECT     dismiss, likewise
//   APPLY      the apply of an approved recommendation alone (the second
//              step of a two-person flow), without gating evidence
//   ROLLBACK   rollback
//   DESCRIBE   LOOP health, ANALYZERS, OUTCOMES; POLICY says none is attached
//
// A refused right reaches CAL as the shared error; every other failure as
// the loop's own display text.
#include <string>

#include "cal/exec/facade.hpp"

namespace kelno::loop_adapter {

class LoopGovernance final : public cal::GovernanceHost {
 public:
  explicit LoopGovernance(std::string actor) : actor_(std::move(actor)) {}

  cal::GovernanceResult<core::Json> run_loop(const cal::CalStoreFacade& facade,
                                             const cal::RunLoopOptions& options) const override;
  cal::GovernanceResult<void> review(const cal::CalStoreFacade& facade, std::string_view rec_hash, bool reject,
                                     std::string_view reason) const override;
  cal::GovernanceResult<bool> apply(const cal::CalStoreFacade& facade, std::string_view rec_hash,
                                    std::string_view reason, bool allow_destructive) const override;
  cal::GovernanceResult<void> rollback(const cal::CalStoreFacade& facade, std::string_view rec_hash,
                                       std::string_view reason) const override;
  cal::GovernanceResult<core::Json> describe(const cal::CalStoreFacade& facade, std::uint8_t section) const override;

 private:
  std::string actor_;
};

}  // namespace kelno::loop_adapter
