/*
 * Turns governance calls that arrive on a generic store facade into calls on the loop surface.
 * Each method first narrows the facade to the concrete type the surface needs and stops there if
 * it cannot, so no loop code runs over another implementation. Results are then converted on the
 * way back: surface errors become governance errors, and surface text is parsed into JSON. The
 * actor is the only state, so calls need no order among themselves.
 */
#include "loop_adapter/loop_governance.hpp"

#include <limits>

#include "cal/facade/kelno_facade.hpp"
#include "core/json/json_reader.hpp"
#include "loop_adapter/loop_surface.hpp"

namespace kelno::loop_adapter {
namespace {

// A shared error keeps its structure. Any other alternative of the variant is flattened to text,
// so callers can no longer tell those apart by type.
cal::GovernanceError governance_error(SurfaceError error) {
  if (auto* shared = std::get_if<core::KelnoError>(&error)) return cal::GovernanceError::of(std::move(*shared));
  return cal::GovernanceError::message(display_text(error));
}

// The loop runs only over the store's own facade.
cal::GovernanceResult<const cal::KelnoFacade*> store_facade(const cal::CalStoreFacade& facade) {
  // The pointer form of the cast gives null on a mismatch instead of throwing, so the mismatch can
  // be returned as an ordinary error. The result borrows the caller's facade.
  const auto* own = dynamic_cast<const cal::KelnoFacade*>(&facade);
  if (own == nullptr) {
    return std::unexpected(cal::GovernanceError::message("the loop runs only over the memory's own facade"));
  }
  return own;
}

cal::GovernanceResult<core::Json> as_json(SurfaceResult<std::string> text) {
  // A failed surface call is returned before any parsing, so its own error is the one reported.
  if (!text) return std::unexpected(governance_error(std::move(text.error())));
  auto parsed = core::parse_json(*text);
  if (!parsed) return std::unexpected(cal::GovernanceError::message(parsed.error().to_string()));
  return std::move(*parsed);
}

}  // namespace

cal::GovernanceResult<core::Json> LoopGovernance::run_loop(const cal::CalStoreFacade& facade,
                                                           const cal::RunLoopOptions& options) const {
  KELNO_TRY(const cal::KelnoFacade* own, store_facade(facade));
  LoopRunArgs args;
  args.full_sweep = options.full_sweep;
  args.min_new = options.min_new;
  // A bound beyond the signed range is as if none were given.
  if (options.if_stale_ms && *options.if_stale_ms <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // The cast cannot change the value: 9223372036854775807 is passed on, while
    // 9223372036854775808 leaves the field unset.
    args.if_stale_ms = static_cast<std::int64_t>(*options.if_stale_ms);
  }
  auto ran = loop_run(*own, actor_, args);
  if (!ran) return std::unexpected(governance_error(std::move(ran.error())));
  return as_json(loop::write_run_result(*ran));
}

cal::GovernanceResult<void> LoopGovernance::review(const cal::CalStoreFacade& facade, std::string_view rec_hash,
                                                   bool reject, std::string_view reason) const {
  KELNO_TRY(const cal::KelnoFacade* own, store_facade(facade));
  const auto decision = reject ? loop::ReviewDecision::Reject : loop::ReviewDecision::Approve;
  auto done = review_verb(*own, actor_, rec_hash, decision, reason, {loop::Scope::Admin});
  if (!done) return std::unexpected(governance_error(std::move(done.error())));
  return {};
}

cal::GovernanceResult<bool> LoopGovernance::apply(const cal::CalStoreFacade& facade, std::string_view rec_hash,
                                                  std::string_view reason, bool allow_destructive) const {
  KELNO_TRY(const cal::KelnoFacade* own, store_facade(facade));
  auto applied = apply_approved_verb(*own, actor_, rec_hash, reason, allow_destructive);
  if (!applied) return std::unexpected(governance_error(std::move(applied.error())));
  // False is still a success: the apply went through, but its result is marked as not
  // rollbackable.
  return applied->rollbackable;
}

cal::GovernanceResult<void> LoopGovernance::rollback(const cal::CalStoreFacade& facade, std::string_view rec_hash,
                                                     std::string_view reason) const {
  KELNO_TRY(const cal::KelnoFacade* own, store_facade(facade));
  auto done = rollback_verb(*own, actor_, rec_hash, reason);
  if (!done) return std::unexpected(governance_error(std::move(done.error())));
  return {};
}

cal::GovernanceResult<core::Json> LoopGovernance::describe(const cal::CalStoreFacade& facade,
                                                           std::uint8_t section) const {
  KELNO_TRY(const cal::KelnoFacade* own, store_facade(facade));
  switch (section) {
    case 0: return as_json(loop_health(*own));
    case 1: return as_json(loop_analyzers(*own));
    case 2: return as_json(loop_outcomes(*own));
    // Any section from 3 up gets a successful result whose object has an error member, so a caller
    // must look inside the object to notice it.
    default:
      // No policy writer exists: a surface never has one attached.
      return core::Json{
          {"error", "no host loop policy is attached to this surface; RUN LOOP runs under the default policy"}};
  }
}

}  // namespace kelno::loop_adapter
