// GRANT, REVOKE and SHOW GRANTS. A grant is one fact in the grant namespace;
// a revoke never deletes: it supersedes each grant fact it covers wholly
// with a narrowed one, or with one whose object is "revoked". A grant that
// shares no verb or no namespace with the revoke is left alone; one that
// reaches namespaces beside the revoke's refuses the whole revoke. Bound rights sets
// are never touched here: the changed facts count when a principal is
// bound again.
#include <algorithm>

#include "cal/facade/grant_parts.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "core/json/debug_quote.hpp"
#include "store/authz/authz_grants.hpp"
#include "store/clock.hpp"
#include "store/recall/structural.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/write_versions.hpp"

namespace kelno::cal {
namespace {

using core::Grant;
using core::KelnoError;
using core::Result;
using core::Verb;

constexpr std::size_t kShowAllLimit = 1000;

bool has_verb(const Grant& grant, Verb verb) {
  return std::find(grant.verbs.begin(), grant.verbs.end(), verb) != grant.verbs.end();
}

bool covers_every_namespace(const Grant& grant) {
  return grant.namespaces.empty() ||
         std::find(grant.namespaces.begin(), grant.namespaces.end(), "*") != grant.namespaces.end();
}

bool names(const Grant& grant, const std::string& ns) {
  return std::find(grant.namespaces.begin(), grant.namespaces.end(), ns) != grant.namespaces.end();
}

// How much of a grant's reach a revoke naming exact namespaces takes in.
// None: they share no namespace, so the grant is no business of the revoke.
// Whole: every namespace the grant reaches is one the revoke names. Part:
// the grant reaches further (a grant on "*" always does), and narrowing it
// would take back rights on namespaces the revoke never named.
enum class Coverage { None, Part, Whole };

Coverage coverage_of(const Grant& granted, const Grant& revoke) {
  if (covers_every_namespace(granted)) return Coverage::Part;
  const auto named = [&](const std::string& ns) { return names(revoke, ns); };
  if (std::ranges::none_of(granted.namespaces, named)) return Coverage::None;
  return std::ranges::all_of(granted.namespaces, named) ? Coverage::Whole : Coverage::Part;
}

}  // namespace

Result<core::Hash> KelnoFacade::cal_grant(std::string_view principal, const std::vector<std::string>& verbs,
                                          const std::vector<std::string>& namespaces,
                                          std::optional<std::string_view> reason) const {
  KELNO_TRY_VOID(check_verb(Verb::Admin, "*"));
  KELNO_TRY(Grant grant, parse_grant_parts(principal, verbs, namespaces));
  const std::string grantor = session_principal();
  const core::Fact fact =
      store::grant_fact(std::string(principal), grant.to_object_string(), grantor, reason, store::now_ms());
  return with_store([&](store::Kelno& s) { return store::add(s, fact); });
}

Result<std::uint64_t> KelnoFacade::cal_revoke(std::string_view principal, const std::vector<std::string>& verbs,
                                              const std::vector<std::string>& namespaces,
                                              std::optional<std::string_view> reason) const {
  KELNO_TRY_VOID(check_verb(Verb::Admin, "*"));
  KELNO_TRY(Grant revoke, parse_grant_parts(principal, verbs, namespaces));
  const bool all_namespaces = covers_every_namespace(revoke);
  const std::string revoke_object = revoke.to_object_string();
  const std::string grantor = session_principal();
  // One hold of the store mutex for the read and the write, so two revokes
  // of one principal never interleave.
  return with_store([&](store::Kelno& s) -> Result<std::uint64_t> {
    // The facts are rewritten, not shown: they are read as stored, never
    // through the egress step, whose tokens would be written back.
    KELNO_TRY(auto facts, store::recall_raw(s, store::kAuthzNamespace, principal,
                                            std::string(store::kPermitsRelation), store::kMaxGrantFacts));
    // Every narrowed fact is worked out, and every refusal made, before
    // anything is written; then all of them are superseded in one
    // transaction, so a revoke is stored whole or not at all (and the
    // authorization epoch, read from the grant rows, moves with it).
    std::vector<core::Fact> replacements;
    std::vector<core::Hash> olds;
    for (const auto& fact : facts) {
      const auto object = fact.get_str("object");
      if (!object) continue;
      auto parsed = Grant::from_object_string(*object);
      if (!parsed) continue;
      const Grant& granted = *parsed;
      if (std::none_of(granted.verbs.begin(), granted.verbs.end(),
                       [&](Verb v) { return has_verb(revoke, v); })) {
        continue;
      }
      const Coverage coverage = all_namespaces ? Coverage::Whole : coverage_of(granted, revoke);
      if (coverage == Coverage::None) continue;
      if (coverage == Coverage::Part) {
        std::string message = "grant ";
        core::append_quote_debug(message, *object);
        message.append(" for ")
            .append(principal)
            .append(" spans more namespaces than the revoke \u2014 revoke at the grant's own scope");
        return std::unexpected(KelnoError::validation(std::move(message)));
      }
      Grant kept{{}, granted.namespaces};
      for (Verb v : granted.verbs) {
        if (!has_verb(revoke, v)) kept.verbs.push_back(v);
      }
      std::string new_object =
          kept.verbs.empty() ? std::string(store::kRevokedObject) : kept.to_object_string();
      replacements.push_back(store::grant_fact(std::string(principal), std::move(new_object), grantor, reason,
                                               store::now_ms(), revoke_object));
      olds.push_back(fact.hash);
    }
    if (replacements.empty()) return std::uint64_t{0};
    std::vector<store::NextVersion> versions;
    versions.reserve(replacements.size());
    for (std::size_t i = 0; i < replacements.size(); ++i) versions.push_back({olds[i], &replacements[i]});
    KELNO_TRY_VOID(store::write_versions(s, versions));
    return static_cast<std::uint64_t>(replacements.size());
  });
}

Result<std::vector<GrantRow>> KelnoFacade::cal_show_grants(std::optional<std::string_view> principal) const {
  // The listing names other principals and their rights, so it takes admin
  // on the session's namespace, not the read any caller holds.
  KELNO_TRY_VOID(rights().check(Verb::Admin, default_ns().value_or(std::string("shared"))));
  KELNO_TRY(auto facts, with_store([&](store::Kelno& s) {
              return principal ? store::recall(s, store::kAuthzNamespace, *principal,
                                               std::string(store::kPermitsRelation), store::kMaxGrantFacts)
                               : store::recent_grant_facts(s, kShowAllLimit);
            }));
  std::vector<GrantRow> rows;
  for (const auto& fact : facts) {
    if (fact.get_str("relation") != store::kPermitsRelation) continue;
    const auto subject = fact.get_str("subject");
    const auto object = fact.get_str("object");
    if (!subject || !object || !Grant::from_object_string(*object)) continue;
    rows.push_back(GrantRow{std::string(*subject), std::string(*object), fact.hash.to_hex()});
  }
  return rows;
}

}  // namespace kelno::cal
