// The review verbs, listings and status reads shared by the host surfaces.
#include "loop_adapter/loop_surface.hpp"

#include <algorithm>
#include <mutex>

#include "core/authz/verb.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"
#include "loop/engine/gates.hpp"
#include "loop/engine/lifecycle.hpp"
#include "loop/eval/eval_runs.hpp"
#include "loop/records/enums.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "loop_adapter/clock.hpp"
#include "loop_adapter/review.hpp"

namespace kelno::loop_adapter {
namespace {

using loop::LoopErrorKind;
using loop::Scope;

// Seven days in milliseconds: 7 * 24 * 3600 * 1000 = 604800000. loop_health compares with >=, so
// an age of exactly this much already counts as stale.
constexpr std::int64_t kStaleAfterMs = 604800000;
// Also compared with >=: 99 grains since the last run leave the loop fresh by this test, 100 make
// it stale however recent the run was.
constexpr std::uint64_t kStaleAfterGrains = 100;

// Turns a clock error into a SurfaceError. The verbs and loop_health call this first, so a clock
// that cannot be read ends the call before any state is read or written.
SurfaceResult<std::int64_t> clock() {
  auto now = now_ms();
  if (!now) return surface_failure<std::int64_t>(std::move(now.error()));
  return *now;
}

std::vector<Scope> principal_scopes(const cal::KelnoFacade& facade) { return scopes_for(facade.authz()); }

// Both the declared scopes and the principal's must hold one of the two.
SurfaceResult<void> require_both(const std::vector<Scope>& declared, const std::vector<Scope>& principal,
                                 Scope wanted, std::string_view detail) {
  // The declared scopes are tested first, so when both lists lack the scope the error returned is
  // the one for the declared list. Both tests pass the same `detail`.
  if (auto ok = loop::require_scope(declared, wanted, detail); !ok) return surface_failure<void>(ok.error());
  if (auto ok = loop::require_scope(principal, wanted, detail); !ok) return surface_failure<void>(ok.error());
  return {};
}

// Tests only the principal's side, for verbs that hand the declared scopes to the engine or take
// none from their caller.
SurfaceResult<void> require_principal(const std::vector<Scope>& principal, Scope wanted, std::string_view detail) {
  if (auto ok = loop::require_scope(principal, wanted, detail); !ok) return surface_failure<void>(ok.error());
  return {};
}

// The recorded run `run_id` of the recommendation's pinned evalset, as the
// evidence the apply is gated by; it never comes from the caller's figures.
SurfaceResult<loop::GatingEvidence> gating_evidence(const BorrowedSubstrate& substrate, std::string_view hash,
                                                    std::string_view run_id) {
  // Two layers to unpack: the outer result fails when the read failed, the inner one is empty when
  // nothing is stored under the hash. They must be tested in this order, and each gets its own
  // error.
  auto rec = stored_recommendation(substrate, hash);
  if (!rec) return surface_failure<loop::GatingEvidence>(rec.error());
  if (!*rec) return surface_failure<loop::GatingEvidence>(LoopError::invalid_proposal("recommendation " + std::string(hash) + " not found"));
  // Runs are looked up by evalset, so without a pinned one there is nothing to search. Naming a
  // gating run for such a recommendation is an error, not a request that is quietly ignored.
  if (!(*rec)->evalset_hash) {
    return surface_failure<loop::GatingEvidence>(LoopError::invalid_proposal(
        "this recommendation pins no evalset \xE2\x80\x94 a gating run applies only to code and adapter revisions"));
  }
  const std::string& evalset = *(*rec)->evalset_hash;
  auto runs = loop::eval::eval_runs(substrate, evalset, std::nullopt);
  if (!runs) return surface_failure<loop::GatingEvidence>(runs.error());
  for (const auto& run : *runs) {
    // The run id must match exactly, and the first match wins if an id was recorded twice. The
    // passed and failed counts are copied from the record; whether they are good enough is not
    // judged here.
    if (run.run_id == run_id) return loop::GatingEvidence{evalset, run.run_id, run.passed, run.failed};
  }
  return surface_failure<loop::GatingEvidence>(LoopError::invalid_proposal("no recorded gate run '" + std::string(run_id) + "' for evalset " + evalset +
                                            " \xE2\x80\x94 record the run first (a fact in \"agent:harness\": subject \"evalset:" + evalset +
                                            "\", relation \"mg:eval_run\", object {\"run_id\", \"passed\", \"failed\"})"));
}

// Builds one row of a listing. With the proposal wanted, the row starts from proposal_fields and
// the assignments below are laid over it, so a key present in both ends up with the value set
// here.
core::Json listing_row(const loop::Recommendation& rec, bool include_proposal) {
  core::Json row = include_proposal ? proposal_fields(rec) : core::Json::object();
  if (include_proposal) row["action_kind"] = std::string(loop::name(rec.action_kind));
  row["analyzer"] = rec.analyzer;
  row["destructive"] = rec.destructive;
  // Written as null when no evalset is pinned, so the key is present in every row and a reader
  // need not test for it.
  row["evalset_hash"] = rec.evalset_hash ? core::Json(*rec.evalset_hash) : core::Json(nullptr);
  row["hash"] = rec.hash;
  row["rollbackable"] = rec.rollbackable;
  row["severity"] = std::string(loop::name(rec.severity));
  row["status"] = std::string(loop::name(rec.status));
  row["summary"] = rec.summary.render();
  row["target_ref"] = rec.target_ref;
  return row;
}

}  // namespace

std::string display_text(const SurfaceError& error) {
  // The generic lambda is compiled once per alternative. The plain string has no to_string, so `if
  // constexpr` must pick its branch at compile time; the two error types share the other branch.
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::string>) {
          return e;
        } else {
          return e.to_string();
        }
      },
      error);
}

// Reads the persisted state once, counts what arrived since the last run, tallies the
// recommendations by status and derives the stale flag. The first step that fails ends the call,
// so a document with partial figures is never returned.
SurfaceResult<std::string> loop_health(const cal::KelnoFacade& facade) {
  KELNO_TRY(const std::int64_t now, clock());
  const BorrowedSubstrate substrate(facade, LoopRecordRights::Coverage);
  auto state = loop::load_persisted(substrate);
  if (!state) return surface_failure<std::string>(state.error());
  auto since = loop::new_since(substrate, state->state);
  if (!since) return surface_failure<std::string>(since.error());
  auto counts = loop::count_new(substrate, *since);
  if (!counts) return surface_failure<std::string>(counts.error());
  // The state read once serves the clock and the statuses.
  auto listed = loop::Engine::recommendations(substrate, *state, std::nullopt);
  if (!listed) return surface_failure<std::string>(listed.error());
  std::uint64_t pending = 0, applied = 0;
  for (const auto& rec : *listed) {
    // The comparison adds 1 or 0. Recommendations in other statuses count only towards `total`, so
    // pending + applied can be less than total.
    pending += rec.status == loop::RecStatus::Pending;
    applied += rec.status == loop::RecStatus::Applied;
  }
  const auto& last = state->state.last_run_ms;
  std::int64_t age = 0;
  // The builtin returns true when the subtraction overflows, and such a gap counts as old.
  // Otherwise `age` holds the difference: a last run at 1000 is old from now = 604801000 on, and
  // one millisecond earlier it is not. A last run later than `now` gives a negative age, which is
  // not old.
  const bool old = last && (__builtin_sub_overflow(now, *last, &age) || age >= kStaleAfterMs);
  // Any one of three is enough: the loop has never run, its last run is too long ago, or enough
  // grains have piled up since.
  const bool stale = !last || old || counts->grains >= kStaleAfterGrains;
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object();
  // The key is left out when there has been no run, rather than written as 0 or null; readers must
  // accept its absence.
  if (last) w.key("last_run_ms").integer(*last);
  w.key("grains_since_run").unsigned_integer(counts->grains);
  w.key("error_events_since_run").unsigned_integer(counts->error_events);
  w.key("pending").unsigned_integer(pending);
  w.key("applied").unsigned_integer(applied);
  w.key("total").unsigned_integer(listed->size());
  w.key("stale").boolean(stale);
  w.end_object();
  return out;
}

SurfaceResult<std::string> loop_outcomes(const cal::KelnoFacade& facade) {
  const BorrowedSubstrate substrate(facade, LoopRecordRights::Coverage);
  auto state = loop::load_persisted(substrate);
  if (!state) return surface_failure<std::string>(state.error());
  // Holds pointers into state->outcomes, so `state` must stay alive and unmodified until the list
  // has been written.
  std::vector<const loop::OutcomeResult*> all;
  for (const auto& [_, results] : state->outcomes) {
    for (const auto& r : results) all.push_back(&r);
  }
  // The outcomes are grouped in the state, so they are flattened and then ordered by time
  // measured, with horizon, metric and recommendation hash as tie-breakers. Results equal in all
  // four keep the order in which they were collected.
  std::ranges::stable_sort(all, [](const loop::OutcomeResult* a, const loop::OutcomeResult* b) {
    if (a->measured_at_ms != b->measured_at_ms) return a->measured_at_ms < b->measured_at_ms;
    if (a->horizon_ms != b->horizon_ms) return a->horizon_ms < b->horizon_ms;
    if (a->metric != b->metric) return a->metric < b->metric;
    return a->rec_hash < b->rec_hash;
  });
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto* r : all) list.push_back(r->to_ordered_json());
  return core::write_ordered(list);
}

std::expected<std::vector<Scope>, std::string> parse_scopes(std::optional<std::string_view> text) {
  // Absent and empty text differ: no text gives admin, while "" or " , " runs through the loop
  // below and gives an empty list, which holds no scope.
  if (!text) return std::vector<Scope>{Scope::Admin};
  std::vector<Scope> out;
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a further comma, `comma` is npos and substr takes all that is left, so the last
    // piece needs no special case. Empty pieces are skipped: "read,, review," gives read and
    // review. A scope named twice is kept twice.
    const std::string_view piece = core::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) {
      auto it = std::ranges::find(loop::kScopeNames, piece);
      if (it == loop::kScopeNames.end()) {
        return std::unexpected("unknown scope " + core::quote_debug(piece) +
                               " \xE2\x80\x94 expected a comma-separated subset of: read, write, review, apply, admin");
      }
      // The position of the name is used as the index of the scope, so kScopeNames and kAllScopes
      // must list the scopes in the same order; reordering one alone would grant the wrong scope.
      out.push_back(loop::kAllScopes[static_cast<std::size_t>(it - loop::kScopeNames.begin())]);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<ListingFilter, std::string> parse_listing_filter(std::optional<std::string_view> text) {
  ListingFilter out;
  if (!text) return out;
  auto parsed = core::parse_json(*text);
  if (!parsed || !parsed->is_object()) return out;
  // A null include counts as absent. Any other value must be one of the two strings, so a number
  // such as 5 is refused too, and "proposal" and "detail" have the same effect.
  if (auto inc = parsed->find("include"); inc != parsed->end() && !inc->is_null()) {
    if (*inc == "proposal" || *inc == "detail") {
      out.include_proposal = true;
    } else {
      return std::unexpected("unknown include " + core::write_sorted(*inc) +
                             " \xE2\x80\x94 expected \"proposal\" or \"detail\"");
    }
  }
  // Unlike include, a status that is not a string is passed over and the default, pending, stays
  // in force.
  if (auto st = parsed->find("status"); st != parsed->end() && st->is_string()) {
    const std::string& name = st->get_ref<const std::string&>();
    if (name == "all") {
      // An empty status means no filter on status; it is set explicitly because the default in
      // `out` is pending, not empty.
      out.status = std::nullopt;
    } else if (auto status = loop::rec_status_named(name)) {
      out.status = *status;
    } else {
      return std::unexpected("unknown status " + core::quote_debug(name) +
                             " \xE2\x80\x94 expected one of: all, pending, approved, applied, rejected, rolled_back, "
                             "expired, withdrawn");
    }
  }
  return out;
}

SurfaceResult<std::string> recommendations_json(const cal::KelnoFacade& facade, const ListingFilter& filter) {
  auto visible = visible_recommendations(facade, facade.authz(), filter.status);
  if (!visible) return surface_failure<std::string>(visible.error());
  core::Json rows = core::Json::array();
  for (const auto& rec : *visible) rows.push_back(listing_row(rec, filter.include_proposal));
  return core::write_sorted(rows);
}

SurfaceResult<std::string> recommendation_json(const cal::KelnoFacade& facade, std::string_view prefix) {
  // A whole address matches at most its own recommendation: read that one
  // instead of listing them all.
  if (is_full_address(prefix)) {
    auto one = visible_recommendation(facade, facade.authz(), prefix);
    if (!one) return surface_failure<std::string>(one.error());
    if (!*one) return surface_failure<std::string>("no recommendation matches '" + std::string(prefix) + "'");
    return core::write_sorted(recommendation_detail(**one));
  }
  // Shorter prefixes are searched among the visible recommendations of every status, so an applied
  // or rejected one can be found as well as a pending one.
  auto visible = visible_recommendations(facade, facade.authz(), std::nullopt);
  if (!visible) return surface_failure<std::string>(visible.error());
  auto found = find_recommendation(*visible, prefix);
  if (!found) return surface_failure<std::string>(std::move(found.error()));
  return core::write_sorted(recommendation_detail(*found));
}

SurfaceResult<void> review_verb(const cal::KelnoFacade& facade, std::string_view actor, std::string_view hash,
                                loop::ReviewDecision decision, std::string_view because,
                                const std::vector<Scope>& scopes) {
  KELNO_TRY(const std::int64_t now, clock());
  // Only the principal is checked here; the declared `scopes` go on to Engine::review along with
  // the decision.
  KELNO_TRY_VOID(require_principal(principal_scopes(facade), Scope::Review, "review"));
  const BorrowedSubstrate substrate(facade, LoopRecordRights::Coverage);
  auto reviewed = loop::Engine::review(substrate, hash, decision, actor, scopes, because, now);
  if (!reviewed) return surface_failure<void>(reviewed.error());
  return {};
}

SurfaceResult<loop::AppliedRecord> apply_verb(const cal::KelnoFacade& facade, std::string_view actor,
                                              std::string_view hash, std::string_view because,
                                              bool allow_destructive, const std::vector<Scope>& scopes,
                                              std::optional<std::string_view> gating_run) {
  KELNO_TRY(const std::int64_t now, clock());
  const BorrowedSubstrate substrate(facade, LoopRecordRights::Coverage);
  // Held across the approval and the apply: nothing lands between them.
  std::scoped_lock hold(substrate.state_mutex());
  // Stays empty when no run is named. A named run must resolve, even for an action that needs no
  // gating, or the call ends here with nothing approved.
  std::optional<loop::GatingEvidence> evidence;
  if (gating_run) {
    KELNO_TRY(evidence, gating_evidence(substrate, hash, *gating_run));
  }
  const std::vector<Scope> principal = principal_scopes(facade);
  KELNO_TRY_VOID(require_both(scopes, principal, Scope::Apply, "apply"));
  // This one call approves as well as applies, so the principal needs review in addition to apply.
  KELNO_TRY_VOID(require_principal(principal, Scope::Review, "review"));
  auto rec = loop::load_rec(substrate, hash);
  if (!rec) return surface_failure<loop::AppliedRecord>(rec.error());
  // Three things must hold together: the flag, admin among the declared scopes and admin among the
  // principal's. With the flag set and admin declared, a principal holding just review and apply
  // is still refused.
  if (rec->destructive && !(allow_destructive && loop::has_scope(scopes, Scope::Admin) &&
                            loop::has_scope(principal, Scope::Admin))) {
    return surface_failure<loop::AppliedRecord>(LoopError(LoopErrorKind::DestructiveGated,
                                               "destructive apply requires admin scope + allow_destructive"));
  }
  // Must come before the approval: a proposal that cannot be executed is turned down here with its
  // status unchanged, instead of being left approved with no apply to follow.
  if (auto ok = loop::ensure_executable(rec->action_kind, rec->proposal); !ok) {
    return surface_failure<loop::AppliedRecord>(ok.error());
  }
  if (loop::is_revision(rec->action_kind) && !evidence) {
    return surface_failure<loop::AppliedRecord>(LoopError::invalid_proposal(
        "code and adapter revisions apply only with a recorded gating run (evalset hash + run id + stats) "
        "\xE2\x80\x94 use apply_gated"));
  }
  // The engine gets a pointer to the local `evidence`, or null when there is none; the local
  // outlives the call. The state mutex taken above is still held at this point.
  auto applied = loop::Engine::approve_and_apply_held(substrate, hash, actor, scopes, because, allow_destructive,
                                                      evidence ? &*evidence : nullptr, now);
  if (!applied) return surface_failure<loop::AppliedRecord>(applied.error());
  return std::move(*applied);
}

SurfaceResult<loop::AppliedRecord> apply_approved_verb(const cal::KelnoFacade& facade, std::string_view actor,
                                                       std::string_view hash, std::string_view because,
                                                       bool allow_destructive) {
  KELNO_TRY(const std::int64_t now, clock());
  const std::vector<Scope> principal = principal_scopes(facade);
  KELNO_TRY_VOID(require_principal(principal, Scope::Apply, "apply"));
  const BorrowedSubstrate substrate(facade, LoopRecordRights::Coverage);
  // The declared scopes are admin alone; a principal without admin cannot
  // consent to a destructive apply.
  std::vector<Scope> scopes = {Scope::Admin};
  // The narrowing matters because allow_destructive is passed on unchanged: a principal with apply
  // but not admin reaches the engine as {Apply}, whatever the flag says.
  if (!loop::has_scope(principal, Scope::Admin)) scopes = {Scope::Apply};
  auto applied = loop::Engine::apply_inner(substrate, hash, actor, scopes, because, allow_destructive, nullptr, now);
  if (!applied) return surface_failure<loop::AppliedRecord>(applied.error());
  return std::move(*applied);
}

SurfaceResult<void> rollback_verb(const cal::KelnoFacade& facade, std::string_view actor, std::string_view hash,
                                  std::string_view because) {
  KELNO_TRY(const std::int64_t now, clock());
  KELNO_TRY_VOID(require_principal(principal_scopes(facade), Scope::Apply, "apply"));
  const BorrowedSubstrate substrate(facade, LoopRecordRights::Coverage);
  // The caller declares no scopes for a rollback, so the engine is given admin, and the apply
  // check on the principal above is what this function asks of the caller.
  const std::vector<Scope> admin = {Scope::Admin};
  auto rolled = loop::Engine::rollback(substrate, hash, actor, admin, because, now);
  if (!rolled) return surface_failure<void>(rolled.error());
  return {};
}

}  // namespace kelno::loop_adapter
