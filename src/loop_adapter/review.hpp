#pragma once
// What the review surface shares: a principal's loop scopes, the coverage
// filter over stored recommendations, lookup by address prefix and the
// JSON views of one recommendation.
//
// Coverage is the loop's answer to disclosure: a recommendation the
// principal cannot see is reported as not found, never as refused.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/authz_set.hpp"
#include "loop/engine/scope.hpp"
#include "loop/records/recommendation.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop_adapter {

// Scopes granted on "kelno-loop" (a grant naming no namespace, "*" or it),
// in scope order; all five when unrestricted.
std::vector<loop::Scope> scopes_for(const core::AuthzSet& rights);
// As scopes_for, and besides, each scope whose verb is granted on every
// namespace of `namespaces` (an empty list is scopes_for alone).
std::vector<loop::Scope> scopes_for_rec(const core::AuthzSet& rights, const std::vector<std::string>& namespaces);

// The engine's listing, keeping the recommendations whose scopes for these
// rights include read or admin. Reads the recommendation records whatever
// the read right on "kelno-loop" says: coverage is the rule here.
loop::LoopResult<std::vector<loop::Recommendation>> visible_recommendations(const cal::KelnoFacade& facade,
                                                                           const core::AuthzSet& rights,
                                                                           std::optional<loop::RecStatus> filter);

// 64 lowercase hex digits.
bool is_full_address(std::string_view text);

// The loop's recommendation record at `hash`, as the listing reads it; none
// for an address that holds no such record (or none the rights may read).
loop::LoopResult<std::optional<loop::Recommendation>> stored_recommendation(const loop::SubstrateRead& substrate,
                                                                           std::string_view hash);

// The recommendation stored at the full address `hash` with its status,
// when it is one the rights see: what the listing would hold for it, read
// without listing the others. None when there is no such recommendation.
loop::LoopResult<std::optional<loop::Recommendation>> visible_recommendation(const cal::KelnoFacade& facade,
                                                                            const core::AuthzSet& rights,
                                                                            std::string_view hash);

// The one recommendation whose address begins with `prefix` (byte for
// byte); otherwise the plain message "no recommendation matches '<prefix>'"
// or "'<prefix>' is ambiguous (<n> matches) — use more characters".
std::expected<loop::Recommendation, std::string> find_recommendation(const std::vector<loop::Recommendation>& recs,
                                                                     std::string_view prefix);

// The proposal as JSON fields: "proposal" and the kind's own keys.
core::Json proposal_fields(const loop::Recommendation& rec);
// The review object, keys in byte order.
core::Json recommendation_detail(const loop::Recommendation& rec);

}  // namespace kelno::loop_adapter
