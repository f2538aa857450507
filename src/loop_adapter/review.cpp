/*
 * Works out which loop scopes a caller's grants give over a recommendation, finds the
 * recommendations those scopes let the caller see, and turns one into JSON. The listing and the
 * single lookup both read through a substrate opened with coverage rights, then filter by each
 * recommendation's own namespaces, so the filter must stay between the read and the return. Prefix
 * search works on a list it is handed and applies no rights of its own.
 */
#include "loop_adapter/review.hpp"

#include <algorithm>
#include <cmath>

#include "core/authz/verb.hpp"
#include "loop/engine/engine.hpp"
#include "loop/records/loop_persisted.hpp"
#include "loop_adapter/borrowed_substrate.hpp"

namespace kelno::loop_adapter {
namespace {

using loop::Scope;

core::Verb verb_of(Scope scope) {
  switch (scope) {
    case Scope::Read: return core::Verb::Read;
    case Scope::Write: return core::Verb::Write;
    case Scope::Review: return core::Verb::LoopReview;
    case Scope::Apply: return core::Verb::LoopApply;
    case Scope::Admin: return core::Verb::Admin;
  }
  // Reached only by a value outside the scopes listed above; it then needs the Admin verb.
  return core::Verb::Admin;
}

bool holds(const core::Grant& grant, core::Verb verb) {
  return std::ranges::find(grant.verbs, verb) != grant.verbs.end();
}

// An empty namespace list covers every namespace, as "*" does. Otherwise the name must match
// whole: a grant on "a" does not cover "ab".
bool covers(const core::Grant& grant, std::string_view ns) {
  return grant.namespaces.empty() || std::ranges::find(grant.namespaces, "*") != grant.namespaces.end() ||
         std::ranges::find(grant.namespaces, ns) != grant.namespaces.end();
}

// One and the same grant must hold the verb and cover the namespace: Read on "a" and Write on "b"
// do not add up to Write on "a".
bool granted_on(const core::AuthzSet& rights, core::Verb verb, std::string_view ns) {
  return std::ranges::any_of(rights.grants, [&](const core::Grant& g) { return holds(g, verb) && covers(g, ns); });
}

// JSON has no form for NaN or infinity, so those become null.
core::Json number_or_null(double v) { return std::isfinite(v) ? core::Json(v) : core::Json(); }

}  // namespace

// Judged on the loop's own namespace alone; unrestricted rights get every scope without a look at
// the grants.
std::vector<Scope> scopes_for(const core::AuthzSet& rights) {
  if (rights.unrestricted) return {loop::kAllScopes.begin(), loop::kAllScopes.end()};
  std::vector<Scope> out;
  for (Scope s : loop::kAllScopes) {
    if (granted_on(rights, verb_of(s), kLoopNamespace)) out.push_back(s);
  }
  return out;
}

// A scope is given by its verb on the loop's namespace, or by that verb on every namespace the
// recommendation names, where different grants may cover different ones. For a recommendation over
// "a" and "b", Read on "a" alone gives nothing, while Read on both gives Read.
std::vector<Scope> scopes_for_rec(const core::AuthzSet& rights, const std::vector<std::string>& namespaces) {
  // Needed before the loop: all_of over an empty list is true, which would give every scope to any
  // caller.
  if (namespaces.empty()) return scopes_for(rights);
  if (rights.unrestricted) return {loop::kAllScopes.begin(), loop::kAllScopes.end()};
  std::vector<Scope> out;
  for (Scope s : loop::kAllScopes) {
    const core::Verb verb = verb_of(s);
    const bool every = std::ranges::all_of(namespaces, [&](const std::string& ns) { return granted_on(rights, verb, ns); });
    if (granted_on(rights, verb, kLoopNamespace) || every) out.push_back(s);
  }
  return out;
}

loop::LoopResult<std::vector<loop::Recommendation>> visible_recommendations(const cal::KelnoFacade& facade,
                                                                           const core::AuthzSet& rights,
                                                                           std::optional<loop::RecStatus> filter) {
  const BorrowedSubstrate substrate(facade, LoopRecordRights::Coverage);
  auto listed = loop::Engine::recommendations(substrate, filter);
  if (!listed) return std::unexpected(listed.error());
  std::vector<loop::Recommendation> out;
  for (auto& rec : *listed) {
    // Read or Admin is what makes a record visible; Write, Review or Apply without either leaves
    // it out of the list.
    const auto scopes = scopes_for_rec(rights, rec.scope);
    if (loop::has_scope(scopes, Scope::Admin) || loop::has_scope(scopes, Scope::Read)) out.push_back(std::move(rec));
  }
  return out;
}

// Upper-case hex digits are refused, as is any shortened address.
bool is_full_address(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A malformed address, a failed read and a grain of another type or namespace all give an empty
// optional. An error comes back only when a recommendation's fields do not read.
loop::LoopResult<std::optional<loop::Recommendation>> stored_recommendation(const loop::SubstrateRead& substrate,
                                                                           std::string_view hash) {
  if (!is_full_address(hash)) return std::optional<loop::Recommendation>();
  // Only the loop's own recommendation records are listed; any other grain
  // at the address, or one the rights may not read, is simply not one.
  auto grain = substrate.grain(hash);
  if (!grain || !*grain || (*grain)->grain_type != "recommendation" || (*grain)->ns != kLoopNamespace) {
    return std::optional<loop::Recommendation>();
  }
  auto rec = loop::Recommendation::from_fields(hash, (*grain)->fields);
  if (!rec) return std::unexpected(rec.error());
  return std::optional<loop::Recommendation>(std::move(*rec));
}

loop::LoopResult<std::optional<loop::Recommendation>> visible_recommendation(const cal::KelnoFacade& facade,
                                                                            const core::AuthzSet& rights,
                                                                            std::string_view hash) {
  const BorrowedSubstrate substrate(facade, LoopRecordRights::Coverage);
  const std::string_view focus[] = {hash};
  // Loads the state with this one hash as its focus; it is needed for the status, which is taken
  // from the state's index and not from the stored record.
  auto state = substrate.load_state_for(focus);
  if (!state) return std::unexpected(state.error());
  auto persisted = loop::LoopPersisted::from_value(*state);
  if (!persisted) return std::unexpected(persisted.error());
  auto stored = stored_recommendation(substrate, hash);
  if (!stored || !*stored) return stored;
  auto& rec = *stored;
  const auto found = persisted->status_index.find(rec->hash);
  // A recommendation the index does not hold counts as Pending.
  rec->status = found == persisted->status_index.end() ? loop::RecStatus::Pending : found->second;
  const auto scopes = scopes_for_rec(rights, rec->scope);
  if (!loop::has_scope(scopes, Scope::Admin) && !loop::has_scope(scopes, Scope::Read)) {
    // The same answer as for an address with no recommendation, so the caller is not told that one
    // exists.
    return std::optional<loop::Recommendation>();
  }
  return stored;
}

// The scan goes on past the first match so that the message can give the full count. With hashes
// starting "ab1", "ab2" and "c3", the prefix "ab" is ambiguous with 2 matches and "c" finds the
// third. An empty prefix matches every entry, so it succeeds only on a list of one.
std::expected<loop::Recommendation, std::string> find_recommendation(const std::vector<loop::Recommendation>& recs,
                                                                     std::string_view prefix) {
  const loop::Recommendation* found = nullptr;
  std::size_t matches = 0;
  for (const auto& rec : recs) {
    if (!rec.hash.starts_with(prefix)) continue;
    ++matches;
    found = &rec;
  }
  if (matches == 0) return std::unexpected("no recommendation matches '" + std::string(prefix) + "'");
  if (matches > 1) {
    return std::unexpected("'" + std::string(prefix) + "' is ambiguous (" + std::to_string(matches) +
                           " matches) — use more characters");
  }
  return *found;
}

// The "proposal" member tells a reader which other members to expect. The last branch takes every
// remaining proposal type, so a new one without a data member fails to compile until it gets its
// own branch.
core::Json proposal_fields(const loop::Recommendation& rec) {
  core::Json out = core::Json::object();
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, loop::CalProposal>) {
          out["proposal"] = "cal";
          out["cal"] = p.cal;
        } else if constexpr (std::is_same_v<T, loop::EditProposal>) {
          out["proposal"] = "edit";
          out["format"] = p.format;
          out["base_digest"] = p.base_digest;
          out["diff"] = p.diff;
        } else {
          out["proposal"] = "data";
          out["data"] = p.data;
        }
      },
      rec.proposal);
  return out;
}

// Builds on the proposal's members, so a name added here must differ from theirs or it overwrites
// them. Optional values that are not set are left out, whereas a confidence that is not finite
// stays as null.
core::Json recommendation_detail(const loop::Recommendation& rec) {
  core::Json out = proposal_fields(rec);
  out["action_kind"] = std::string(loop::name(rec.action_kind));
  out["analyzer"] = rec.analyzer;
  out["confidence"] = number_or_null(rec.confidence);
  out["dedup_key"] = rec.dedup_key;
  out["destructive"] = rec.destructive;
  if (rec.evalset_hash) out["evalset_hash"] = *rec.evalset_hash;
  out["evidence"] = rec.evidence;
  if (rec.guidance) out["guidance"] = *rec.guidance;
  out["hash"] = rec.hash;
  if (rec.judged_by) out["judged_by"] = rec.judged_by->to_json();
  if (rec.llm_confidence) out["llm_confidence"] = number_or_null(*rec.llm_confidence);
  if (rec.metric) out["metric"] = rec.metric->to_json();
  // With no near duplicates the member is left out, not written as an empty array.
  if (!rec.near_duplicate_of.empty()) {
    core::Json list = core::Json::array();
    for (const auto& nd : rec.near_duplicate_of) {
      list.push_back(core::Json{{"hash", nd.hash}, {"method", nd.method}, {"score", number_or_null(nd.score)}});
    }
    out["near_duplicate_of"] = std::move(list);
  }
  out["origin"] = rec.origin.to_json();
  if (rec.replay) out["replay"] = *rec.replay;
  out["rollbackable"] = rec.rollbackable;
  out["severity"] = std::string(loop::name(rec.severity));
  out["status"] = std::string(loop::name(rec.status));
  out["summary"] = rec.summary.render();
  out["target_ref"] = rec.target_ref;
  return out;
}

}  // namespace kelno::loop_adapter
