#pragma once
// The loop as the host surfaces reach it: the Python loop and review
// methods and the CAL governance statements call these, so both surfaces
// run one engine the same way. Every call builds its engine (the built-in
// roster, the default policy) and a substrate over the borrowed facade, and
// drops both when it returns; what lasts is in the memory.
//
// The review verbs check the declared scopes and, besides them, the loop
// scopes the principal bound to the facade holds (all of them when it is
// unbound); both must pass, with the same message.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/kelno_error.hpp"
#include "loop/engine/engine.hpp"
#include "loop/engine/scope.hpp"

namespace kelno::loop_adapter {

// A loop error, a shared error (an authorization refusal, the store), or a
// message of the surface itself, which carries no code.
using SurfaceError = std::variant<loop::LoopError, core::KelnoError, std::string>;
template <class T>
using SurfaceResult = std::expected<T, SurfaceError>;

// The failed result of a surface call.
template <class T>
SurfaceResult<T> surface_failure(SurfaceError e) {
  return std::unexpected(std::move(e));
}

std::string display_text(const SurfaceError& error);

struct LoopRunArgs {
  std::optional<std::uint64_t> min_new;
  std::optional<std::uint64_t> min_new_errors;
  std::optional<std::int64_t> if_stale_ms;  // parsed by the caller
  std::optional<std::string> model;
  std::optional<std::string> llm_cmd;
  std::optional<std::string> ground_model;
  std::optional<std::string> ground_cmd;
  std::optional<std::string> analyzer_cmd;
  bool full_sweep = false;
  std::optional<std::string> policy_path;
  std::optional<std::string> base_url;
  std::optional<std::string> key_env;
  // The memory anonymizes (a declared policy, an unreadable policy row or
  // the egress floor): model legs and command analyzers see pseudonyms.
  bool pseudonymize_egress = false;
};

// One pass as `actor`. A principal-bound facade needs loop.run on
// "kelno-loop" before anything is read; the engine's construction (policy
// file, model legs, analyzer command) fails before the pass starts.
SurfaceResult<loop::RunResult> loop_run(const cal::KelnoFacade& facade, std::string_view actor,
                                        const LoopRunArgs& args);

// Read-only status documents, compact JSON.
SurfaceResult<std::string> loop_health(const cal::KelnoFacade& facade);
SurfaceResult<std::string> loop_outcomes(const cal::KelnoFacade& facade);
SurfaceResult<std::string> loop_analyzers(const cal::KelnoFacade& facade);

// "read, review" → the scopes in the order written; absent → admin alone.
std::expected<std::vector<loop::Scope>, std::string> parse_scopes(std::optional<std::string_view> text);

// What a listing shows: a status (none for every status) and whether rows
// carry the proposal.
struct ListingFilter {
  std::optional<loop::RecStatus> status = loop::RecStatus::Pending;
  bool include_proposal = false;
};
// The filter text: absent, unreadable JSON or a non-object list pending
// recommendations; only an unknown include or status is refused.
std::expected<ListingFilter, std::string> parse_listing_filter(std::optional<std::string_view> text);

SurfaceResult<std::string> recommendations_json(const cal::KelnoFacade& facade, const ListingFilter& filter);
SurfaceResult<std::string> recommendation_json(const cal::KelnoFacade& facade, std::string_view prefix);

SurfaceResult<void> review_verb(const cal::KelnoFacade& facade, std::string_view actor, std::string_view hash,
                                loop::ReviewDecision decision, std::string_view because,
                                const std::vector<loop::Scope>& scopes);

// The one-step approve and apply: every refusal that needs no write comes
// before the approval, and the state mutex is held across both steps. The
// same call again finishes one a crash cut short after its approval.
SurfaceResult<loop::AppliedRecord> apply_verb(const cal::KelnoFacade& facade, std::string_view actor,
                                              std::string_view hash, std::string_view because,
                                              bool allow_destructive, const std::vector<loop::Scope>& scopes,
                                              std::optional<std::string_view> gating_run);

// The second step of a two-person flow: applies a recommendation someone
// approved, without gating evidence.
SurfaceResult<loop::AppliedRecord> apply_approved_verb(const cal::KelnoFacade& facade, std::string_view actor,
                                                       std::string_view hash, std::string_view because,
                                                       bool allow_destructive);

SurfaceResult<void> rollback_verb(const cal::KelnoFacade& facade, std::string_view actor, std::string_view hash,
                                  std::string_view because);

}  // namespace kelno::loop_adapter
