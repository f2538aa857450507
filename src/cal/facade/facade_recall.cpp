// The facade's recall. Rights and the namespace scope are worked out first:
// exact namespaces are checked before any store mutex is taken; prefix
// scopes are resolved (and each covered namespace checked) under the mutex
// of the one store that serves the request, the facade's own or a mount's.
// Retrieval and graph expansion run under that mutex; the filter chain,
// the limit and the annotations run after it is released, except the
// supersession marks, which take it once more for one lookup.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/ns_scope.hpp"
#include "core/grain/grain_type.hpp"
#include "core/json/debug_quote.hpp"
#include "core/record/grain_reader.hpp"
#include "store/ns_scope.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/graph_walk.hpp"
#include "store/recall/history.hpp"
#include "store/recall/hybrid.hpp"
#include "store/recall/recent.hpp"

namespace kelno::cal {
namespace {

using core::DeserializedGrain;
using core::KelnoError;
using core::Result;
using core::Verb;

// Number of results when the request sets no limit.
constexpr std::size_t kDefaultFetch = 16;
// A request limit is cut to this on a writable store, and to the larger cap below on a read-only
// one.
constexpr std::size_t kFetchCap = 1000;
constexpr std::size_t kReadOnlyFetchCap = 100000;
// Retrieval asks for this many times the wanted count, because the filters run later and drop some
// of what was found. The default fetch of 16 makes a search ask for 64.
constexpr std::size_t kOverFetch = 4;
// Multi-hop expansion starts from the entities of at most this many leading candidates, so from at
// most 16 names, a subject and an object each.
constexpr std::size_t kExpansionSeeds = 8;
constexpr std::size_t kExpansionPerEntity = 8;
constexpr std::uint8_t kMaxHops = 3;
constexpr std::string_view kShared = "shared";

// A retrieved grain before filtering. Survivors become SearchHit values in filter_and_limit, where
// the score widens to double.
struct Candidate {
  DeserializedGrain grain;
  float score = 1.0F;
};

// The request as the retrieval and shaping steps read it.
struct Request {
  // request_of fills text, subjects and listing before the lock; fetch, resolved and multi are set
  // inside the locked step of recall, once the store and the covered namespaces are known.
  std::optional<std::string> text;
  std::vector<std::string> subjects;
  // True when there is neither text nor a subject, so the newest grains are read instead of
  // searched for.
  bool listing = false;
  std::size_t fetch = kDefaultFetch;
  std::vector<std::string> resolved;  // sorted, unique
  // True when more than one namespace was resolved. It selects the scoped store calls and turns on
  // the namespace check in passes_filters.
  bool multi = false;
};

// A grain without the field matches no list; the same holds for text_is and a single value.
bool text_in(const DeserializedGrain& grain, std::string_view field, const std::vector<std::string>& list) {
  const auto value = grain.get_str(field);
  return value && std::find(list.begin(), list.end(), *value) != list.end();
}

bool text_is(const DeserializedGrain& grain, std::string_view field, std::string_view wanted) {
  const auto value = grain.get_str(field);
  return value && *value == wanted;
}

// Elements that are not strings are skipped, and a missing or non-array field gives no tags, so
// such a grain fails any non-empty tag requirement and passes any exclusion.
std::vector<std::string> grain_tags(const DeserializedGrain& grain) {
  std::vector<std::string> tags;
  const nlohmann::json* field = grain.find("structural_tags");
  if (field == nullptr || !field->is_array()) return tags;
  for (const auto& element : *field) {
    if (element.is_string()) tags.push_back(element.get<std::string>());
  }
  return tags;
}

// Wall-clock time, since it is compared with the created_at stored in grains. A clock set before
// the epoch reads as 0.
std::int64_t wall_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Picks the single or the scoped search by the number of namespaces. The single form takes
// front(), so req.resolved must not be empty; recall returns early when the scopes cover nothing.
Result<std::vector<store::Hit>> hybrid(store::Kelno& s, const Request& req, const std::optional<std::string>& subject,
                                       const std::optional<std::string>& relation, std::size_t k,
                                       store::Deadline deadline, const store::HybridOptions& options) {
  if (req.multi) {
    return store::recall_hybrid_scoped_scored(s, req.resolved, subject, relation, req.text, k, deadline, options);
  }
  return store::recall_hybrid_scored(s, req.resolved.front(), subject, relation, req.text, k, deadline, options);
}

// ---- shaping (no lock held) ----

bool passes_filters(const DeserializedGrain& g, const RecallParams& p, const Request& req) {
  if (req.multi) {
    // A grain with no namespace field counts as being in the shared one. The binary search relies
    // on req.resolved being sorted.
    const std::string ns(g.get_str("namespace").value_or(kShared));
    if (!std::binary_search(req.resolved.begin(), req.resolved.end(), ns)) return false;
  }
  // Only a listing checks the single relation here, because search_hybrid already passes it to the
  // store as a search argument.
  if (req.listing && p.relation && !text_is(g, "relation", *p.relation)) return false;
  if (p.object && !text_is(g, "object", *p.object)) return false;
  if (p.subjects && !text_in(g, "subject", *p.subjects)) return false;
  if (p.relations && !text_in(g, "relation", *p.relations)) return false;
  if (p.objects && !text_in(g, "object", *p.objects)) return false;
  if (p.tags || p.exclude_tags) {
    const auto tags = grain_tags(g);
    const auto has = [&](const std::string& t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); };
    // Every wanted tag must be present, while one excluded tag is enough to reject. An empty
    // wanted list rejects nothing.
    if (p.tags && !std::all_of(p.tags->begin(), p.tags->end(), has)) return false;
    if (p.exclude_tags && std::any_of(p.exclude_tags->begin(), p.exclude_tags->end(), has)) return false;
  }
  if (p.grain_type && g.grain_type != *p.grain_type) return false;
  // A missing creation time counts as 0, so the grain fails any positive lower bound. Both bounds
  // are inclusive.
  const std::int64_t created = g.get_i64("created_at").value_or(0);
  if (p.since_ms && created < *p.since_ms) return false;
  if (p.until_ms && created > *p.until_ms) return false;
  if (p.min_confidence) {
    const double confidence = g.get_f64("confidence").value_or(0.0);
    // A missing confidence counts as 0.0. The negated comparison also rejects every grain when the
    // threshold itself is NaN, since any comparison with NaN is false.
    if (std::isnan(confidence) || !(confidence >= *p.min_confidence)) return false;
  }
  return true;
}

// Replaces each score with a blend of list position and age, sorts by it and then cuts to fetch.
// The retrieval score matters only through the order it gave the hits. With weight 0.4 and four
// hits, the second has rank 0.75; if it is one hour old its recency is 0.5, so it scores 0.75 *
// 0.6 + 0.5 * 0.4 = 0.65.
void reweight_by_recency(std::vector<SearchHit>& hits, double weight, std::size_t fetch) {
  const std::int64_t now = wall_now_ms();
  const double n = static_cast<double>(std::max<std::size_t>(hits.size(), 1));
  // A weight above 1 would make the rank's share negative and turn the incoming order against
  // itself.
  const double w = std::min(weight, 1.0);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const DeserializedGrain& g = hits[i].grain;
    const double rank = 1.0 - static_cast<double>(i) / n;
    // A grain marked as state does not lose score with age: it keeps its plain rank whatever the
    // weight.
    if (g.get_str("temporal_type") == std::optional<std::string_view>("state")) {
      hits[i].score = rank;
      continue;
    }
    // A grain with no creation time is treated as brand new, and one dated in the future gets age
    // 0, so recency stays within 0 to 1.
    double recency = 1.0;
    if (const auto created = g.get_i64("created_at")) {
      const double age = static_cast<double>(std::max<std::int64_t>(now - *created, 0));
      recency = 1.0 / (age / 3600000.0 + 1.0);
    }
    hits[i].score = rank * (1.0 - w) + recency * w;
  }
  // The stable sort leaves equal scores in their retrieval order.
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  if (hits.size() > fetch) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(fetch), hits.end());
}

// Keeps one hit, the newest, for each subject and relation pair. Survivors stay in their existing
// order, and superseded is rebuilt alongside because it is matched to hits by index. With creation
// times 100, 200 and 150 for one pair, the second hit displaces the first, the third loses to it,
// and only the second remains, at its own place.
void resolve_conflicts(std::vector<SearchHit>& hits, std::vector<bool>& superseded) {
  // (subject, relation) -> index of the current winner.
  std::map<std::pair<std::string, std::string>, std::size_t> winners;
  // Losers are only flagged in the first pass; nothing is moved yet, since newer and winners still
  // refer to hits by index.
  std::vector<bool> loses(hits.size(), false);
  const auto newer = [&](std::size_t a, std::size_t b) {  // a beats b
    const std::int64_t ca = hits[a].grain.get_i64("created_at").value_or(0);
    const std::int64_t cb = hits[b].grain.get_i64("created_at").value_or(0);
    if (ca != cb) return ca > cb;
    const auto& ba = hits[a].grain.hash.bytes();
    const auto& bb = hits[b].grain.hash.bytes();
    // Equal times are settled by the larger hash, so the winner does not depend on the order of
    // the hits.
    return std::lexicographical_compare(bb.begin(), bb.end(), ba.begin(), ba.end());
  };
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto subject = hits[i].grain.get_str("subject");
    const auto relation = hits[i].grain.get_str("relation");
    // A grain lacking either field cannot conflict with another and is kept.
    if (!subject || !relation) continue;
    auto [it, inserted] = winners.try_emplace({std::string(*subject), std::string(*relation)}, i);
    if (inserted) continue;
    if (newer(i, it->second)) {
      loses[it->second] = true;
      it->second = i;
    } else {
      loses[i] = true;
    }
  }
  std::vector<SearchHit> kept;
  std::vector<bool> kept_superseded;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (loses[i]) continue;
    kept.push_back(std::move(hits[i]));
    kept_superseded.push_back(superseded[i]);
  }
  hits = std::move(kept);
  superseded = std::move(kept_superseded);
}

std::string relative_time_label(std::int64_t count, std::string_view unit) {
  if (count == 1) return "1 " + std::string(unit) + " ago";
  return std::to_string(count) + " " + std::string(unit) + "s ago";
}

// Turns a grain's age into a label, or gives none when it has no creation time. An age of 90000 ms
// is under 120000 and reads "1 minute ago"; 150000 ms divides to 2 and reads "2 minutes ago".
std::optional<std::string> relative_time(const DeserializedGrain& g, std::int64_t now) {
  const auto created = g.get_i64("created_at");
  if (!created) return std::nullopt;
  // Saturating, so a creation time far from now cannot overflow.
  std::int64_t d = 0;
  if (__builtin_sub_overflow(now, *created, &d)) d = *created > now ? INT64_MIN : INT64_MAX;
  struct Step {
    // A step applies to ages under below; ages under single_below read as one unit, and the rest
    // are divided by unit_ms, rounding down. The steps must stay in ascending order, since the
    // first match wins.
    std::int64_t below, unit_ms, single_below;
    std::string_view unit;
  };
  static constexpr Step kSteps[] = {
      {3600000, 60000, 120000, "minute"},
      {86400000, 3600000, 7200000, "hour"},
      {604800000, 86400000, 172800000, "day"},
      {2592000000, 604800000, 1209600000, "week"},
      {31536000000, 2592000000, 0, "month"},
  };
  // Negative ages, from creation times later than now, also end here.
  if (d < 60000) return std::string("just now");
  for (const Step& step : kSteps) {
    // Months count as 30 days and years as 365, so an age of 364 days reads "12 months ago".
    if (d < step.below) return relative_time_label(d < step.single_below ? 1 : d / step.unit_ms, step.unit);
  }
  return relative_time_label(d / 31536000000, "year");
}

// Builds the reason text from the request's conditions and the hit's own fields, joined with
// semicolons. The subject is named only if the request asked for it, so a hit reached by expansion
// may lack that part.
std::string explain(const SearchHit& hit, bool superseded, const RecallParams& p, const Request& req) {
  std::vector<std::string> parts;
  const auto subject = hit.grain.get_str("subject");
  if (subject && std::find(req.subjects.begin(), req.subjects.end(), *subject) != req.subjects.end()) {
    parts.push_back("anchored on subject \"" + std::string(*subject) + "\"");
  }
  if (req.text) parts.push_back("matched the free-text query \"" + *req.text + "\"");
  if (p.relation) {
    parts.push_back("relation is \"" + *p.relation + "\"");
  } else if (p.relations) {
    // With a list of relations the text names the one this grain carries, not the whole list.
    if (const auto relation = hit.grain.get_str("relation")) parts.push_back("relation is \"" + std::string(*relation) + "\"");
  }
  // No condition applied, so the hit is described by its requested kind, or simply as a grain. The
  // superseded note is added after this test so that it never stands alone.
  if (parts.empty()) {
    const std::string_view kind = p.grain_type ? core::as_str(*p.grain_type) : std::string_view("grain");
    parts.push_back("recent " + std::string(kind) + " in this namespace");
  }
  if (superseded) parts.emplace_back("included as history by WITH superseded");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "; ";
    out += parts[i];
  }
  return out;
}

// ---- the steps of one recall, in the order they run ----

// An empty subject, relation or object list matches nothing.
bool asks_for_nothing(const RecallParams& p) {
  return (p.subjects && p.subjects->empty()) || (p.relations && p.relations->empty()) ||
         (p.objects && p.objects->empty());
}

// The namespaces named by the request, else the session's; none means the
// shared one, read with a right on every namespace.
std::vector<std::string> requested_namespaces(const RecallParams& p, const std::optional<std::string>& session) {
  std::vector<std::string> names;
  // The first source that is set wins, even a namespaces list that is empty: that gives no names
  // and does not fall back to the session.
  if (p.namespaces) {
    names = *p.namespaces;
  } else if (p.namespace_name) {
    names.push_back(*p.namespace_name);
  } else if (session) {
    names.push_back(*session);
  }
  return names;
}

// A namespace "alias.rest" reads the mount named alias, and loses the
// alias here; one request reads one store.
template <class Mounts>
Result<std::optional<std::string>> split_mount_alias(std::vector<std::string>& names, const Mounts& mounts) {
  // With a mount "team", the name "team.notes" becomes "notes" and the alias is "team". Names are
  // changed in place, so the caller must put the alias back when checking rights.
  std::optional<std::string> alias;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::optional<std::string> this_alias;
    if (!mounts.empty()) {
      // Only the text before the first dot is tried as an alias. If no mount has that name, the
      // dotted name stays whole and belongs to the facade's own store.
      if (const auto dot = names[i].find('.'); dot != std::string::npos) {
        std::string candidate = names[i].substr(0, dot);
        if (mounts.contains(candidate)) {
          names[i] = names[i].substr(dot + 1);
          this_alias = std::move(candidate);
        }
      }
    }
    // The first name sets the alias for all. Having no alias counts as a value too, so mixing a
    // mounted name with one of the facade's own is refused.
    if (i == 0) {
      alias = std::move(this_alias);
    } else if (this_alias != alias) {
      return std::unexpected(KelnoError::validation(
          "a namespace set cannot span mounted memories in one RECALL \u2014 query each store separately, or "
          "ASSEMBLE with one source per store"));
    }
  }
  return alias;
}

// Which names are exact (the others are prefix scopes); the exact ones are
// checked now, before any store mutex is taken.
Result<std::vector<bool>> check_exact_names(const std::vector<std::string>& names, const core::AuthzSet& rights,
                                            const std::string& rights_prefix) {
  // Kept index for index with names; resolve_scopes reads it the same way.
  std::vector<bool> exact;
  exact.reserve(names.size());
  for (const std::string& name : names) {
    KELNO_TRY(auto scope, core::NsScope::parse(name));
    exact.push_back(scope.is_exact());
  }
  // A second loop, so that a malformed name anywhere in the list is reported before any right is
  // checked.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (exact[i]) KELNO_TRY_VOID(rights.check(Verb::Read, rights_prefix + names[i]));
  }
  return exact;
}

Request request_of(const RecallParams& p) {
  Request req;
  req.text = p.query;
  // A single subject takes precedence over the list as the search anchor; a list that is also
  // given still filters the results in passes_filters.
  if (p.subject) {
    req.subjects.push_back(*p.subject);
  } else if (p.subjects) {
    req.subjects = *p.subjects;
  }
  req.listing = !req.text && req.subjects.empty();
  return req;
}

// Under the store mutex: each prefix scope becomes the namespaces it
// covers, every one of which the session must be able to read.
Result<std::set<std::string>> resolve_scopes(store::Kelno& s, const std::vector<std::string>& names,
                                             const std::vector<bool>& exact, const core::AuthzSet& rights,
                                             const std::string& rights_prefix, std::string_view principal) {
  // A set, so a namespace named directly and also covered by a prefix, or covered by two prefixes,
  // is read once, and the result comes out sorted.
  std::set<std::string> resolved;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Exact names were already checked by check_exact_names and are taken as they are, without
    // asking the store whether they exist.
    if (exact[i]) {
      resolved.insert(names[i]);
      continue;
    }
    KELNO_TRY(auto scope, store::NsScope::parse(names[i]));
    KELNO_TRY(auto covered, s.namespaces_in_scope(scope));
    for (std::string& ns : covered) {
      // One unreadable namespace fails the whole request instead of being left out of the results.
      // The message quotes the scope as the caller wrote it, not the namespace that failed.
      if (!rights.unrestricted && !rights.check(Verb::Read, rights_prefix + ns)) {
        std::string message = "principal ";
        message.append(principal).append(" lacks read on part of scope ");
        core::append_quote_debug(message, rights_prefix + names[i]);
        message.append(" \u2014 the prefix covers a namespace outside this session's grants");
        return std::unexpected(KelnoError::authorization_denied(std::move(message)));
      }
      resolved.insert(std::move(ns));
    }
  }
  return resolved;
}

// A listing reads the newest grains (of a session, or of one kind); it
// needs a kind unless it reads a session.
Result<std::vector<Candidate>> list_recent(store::Kelno& s, const RecallParams& p, const Request& req, bool live) {
  std::vector<Candidate> candidates;
  // Moves the grains of a successful read into the candidates with an equal score of 1, or hands
  // the store's error on.
  const auto take = [&](Result<store::Grains> grains) -> Result<void> {
    if (!grains) return std::unexpected(std::move(grains).error());
    for (auto& g : *grains) candidates.push_back({std::move(g), 1.0F});
    return {};
  };
  // The session case comes first, so order_by is not looked at when a session is given. The kind
  // is optional here and is passed on as it is.
  if (p.session_id) {
    const std::uint64_t n = kOverFetch * req.fetch;
    const std::string& session = *p.session_id;
    KELNO_TRY_VOID(take(req.multi ? store::recent_in_session_scoped(s, req.resolved, session, p.grain_type, n, live)
                                  : store::recent_in_session(s, req.resolved.front(), session, p.grain_type, n, live)));
  } else if (p.order_by == std::optional<std::string>("created_at") && p.grain_type) {
    const store::RecentOrder order = p.descending ? store::RecentOrder::CreatedDesc : store::RecentOrder::CreatedAsc;
    const std::uint64_t n = req.fetch;
    KELNO_TRY_VOID(take(req.multi ? store::recent_ordered_scoped(s, req.resolved, p.grain_type, n, live, order)
                                  : store::recent_ordered(s, req.resolved.front(), p.grain_type, n, live, order)));
  } else if (p.grain_type) {
    const std::uint64_t n = kOverFetch * req.fetch;
    KELNO_TRY_VOID(take(req.multi ? store::recent_scoped_inner(s, req.resolved, p.grain_type, n, live)
                                  : store::recent_inner(s, req.resolved.front(), p.grain_type, n, live)));
  } else {
    return std::unexpected(KelnoError::validation(
        "RECALL needs a subject filter, a free-text (LIKE) query, or a specific grain type with RECENT/LIMIT"));
  }
  return candidates;
}

// The hybrid search, once per subject; several subjects merge their hits,
// each grain once, newest first.
Result<std::vector<Candidate>> search_hybrid(store::Kelno& s, const RecallParams& p, const Request& req,
                                             store::Deadline deadline, bool with_superseded) {
  std::vector<Candidate> candidates;
  // Superseded grains are searched only when the request asks for history.
  store::HybridOptions options;
  options.diversity = p.diversity;
  options.query_expansion = p.query_expansion;
  options.rerank = p.rerank.has_value();
  options.include_superseded = with_superseded;
  // The over-fetch applies to each subject, so three subjects with a fetch of 16 can gather up to
  // 192 candidates.
  const std::size_t k = kOverFetch * req.fetch;
  if (req.subjects.size() <= 1) {
    const std::optional<std::string> subject =
        req.subjects.empty() ? std::nullopt : std::optional<std::string>(req.subjects.front());
    KELNO_TRY(auto hits, hybrid(s, req, subject, p.relation, k, deadline, options));
    for (auto& h : hits) candidates.push_back({std::move(h.grain), h.score});
    return candidates;
  }
  std::unordered_set<core::Hash> taken;
  for (const std::string& subject : req.subjects) {
    KELNO_TRY(auto hits, hybrid(s, req, subject, p.relation, k, deadline, options));
    for (auto& h : hits) {
      // A grain found for several subjects keeps the score from the first search that returned it.
      if (taken.insert(h.grain.hash).second) candidates.push_back({std::move(h.grain), h.score});
    }
  }
  // Several subjects are ordered by creation time rather than by score; a missing time counts as 0
  // and sorts after positive ones, and ties keep the order of the subjects.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.grain.get_i64("created_at").value_or(0) > b.grain.get_i64("created_at").value_or(0);
  });
  return candidates;
}

// WITH multi_hop: the entities of the first candidates (subject and object)
// are searched for, and the entities of what that finds, hop by hop, until
// the over-fetch is full. Expansion scores stay below every candidate's;
// a failed expansion search adds nothing.
void expand_multi_hop(store::Kelno& s, const RecallParams& p, const Request& req, store::Deadline deadline,
                      std::vector<Candidate>& candidates) {
  // A requested depth of 0 still makes one hop, and anything above 3 is cut to 3.
  const std::uint8_t hops = std::clamp<std::uint8_t>(p.multi_hop_depth, 1, kMaxHops);
  // Holds every grain already in the list, so expansion never adds one twice.
  std::unordered_set<core::Hash> seen;
  // Becomes the lowest candidate score, capped at 1, and scales each expansion score. With a floor
  // of 0.4, an expansion hit scored 0.5 enters at 0.2.
  float floor = 1.0F;
  for (const Candidate& c : candidates) {
    seen.insert(c.grain.hash);
    if (!std::isnan(c.score)) floor = std::min(floor, c.score);
  }
  // Shared by all hops: an entity is queued at most once, so grains that point at each other in a
  // circle do not cause repeated searches.
  std::set<std::string> entities_seen;
  std::vector<std::string> frontier;
  const auto feed = [&](const DeserializedGrain& g, std::vector<std::string>& into) {
    for (std::string_view field : {"subject", "object"}) {
      const auto entity = g.get_str(field);
      if (entity && !entity->empty() && entities_seen.insert(std::string(*entity)).second) {
        into.emplace_back(*entity);
      }
    }
  };
  for (std::size_t i = 0; i < std::min(kExpansionSeeds, candidates.size()); ++i) feed(candidates[i].grain, frontier);
  const std::size_t full = kOverFetch * req.fetch;
  bool stop = false;
  for (std::uint8_t hop = 0; hop < hops && !stop && !frontier.empty(); ++hop) {
    std::vector<std::string> next;
    for (const std::string& entity : frontier) {
      // Tested before each entity, not each grain, so the list can end somewhat above the target
      // by what the last entity brought in.
      if (candidates.size() >= full) {
        stop = true;
        break;
      }
      std::vector<Candidate> found;
      // Finds grains that have the entity as their subject. The request's relation is not applied,
      // so a hop can follow any relation. Without query text the score is a flat 1.
      if (auto hits = hybrid(s, req, entity, std::nullopt, kExpansionPerEntity, deadline, {})) {
        for (auto& h : *hits) found.push_back({std::move(h.grain), req.text ? h.score : 1.0F});
      }
      // Finds the opposite direction, grains that have the entity as their object, one namespace
      // at a time.
      for (const std::string& ns : req.resolved) {
        if (auto grains = store::grains_by_object(s, ns, entity, kExpansionPerEntity)) {
          for (auto& g : *grains) found.push_back({std::move(g), 1.0F});
        }
      }
      for (Candidate& c : found) {
        if (!seen.insert(c.grain.hash).second) continue;
        // Only grains new to the list feed the next hop; their entities wait there while the
        // current frontier is finished.
        feed(c.grain, next);
        c.score *= floor;
        candidates.push_back(std::move(c));
      }
    }
    frontier = std::move(next);
  }
}

// Filters and the limit; with recency reweighting the limit comes after
// the reweighted sort, which must see every survivor.
std::vector<SearchHit> filter_and_limit(std::vector<Candidate>& retrieved, const RecallParams& p, const Request& req) {
  const bool recency = p.recency_weight && *p.recency_weight > 0;
  std::vector<SearchHit> hits;
  for (Candidate& c : retrieved) {
    // Without reweighting, the retrieval order is final, so filtering can stop as soon as enough
    // hits have passed. A fetch of 0 stops at once.
    if (!recency && hits.size() >= req.fetch) break;
    if (!passes_filters(c.grain, p, req)) continue;
    SearchHit hit{std::move(c.grain), static_cast<double>(c.score)};
    hits.push_back(std::move(hit));
  }
  if (recency) reweight_by_recency(hits, *p.recency_weight, req.fetch);
  return hits;
}

// WITH superseded: each hit that has a successor is marked with it. A
// failed lookup leaves the hits unmarked; a poisoned store is still a
// fault.
Result<std::vector<bool>> mark_superseded(const LockedStore& locked, std::vector<SearchHit>& hits,
                                          bool with_superseded) {
  // One flag per hit, matched by index. resolve_conflicts keeps the two in step, and explain reads
  // the flag later.
  std::vector<bool> superseded(hits.size(), false);
  if (!with_superseded || hits.empty()) return superseded;
  std::vector<core::Hash> hashes;
  hashes.reserve(hits.size());
  for (const SearchHit& h : hits) hashes.push_back(h.grain.hash);
  // Takes the store mutex again, after filtering, so only the hits that will be returned are
  // looked up.
  auto looked_up = locked.run([&](store::Kelno& s) { return store::supersession_map(s, hashes); });
  if (!looked_up && locked.poisoned()) return std::unexpected(std::move(looked_up).error());
  const std::map<core::Hash, core::Hash> map = looked_up ? std::move(*looked_up) : std::map<core::Hash, core::Hash>{};
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (auto it = map.find(hits[i].grain.hash); it != map.end()) {
      superseded[i] = true;
      hits[i].superseded_by = it->second;
    }
  }
  return superseded;
}

void annotate(std::vector<SearchHit>& hits, const std::vector<bool>& superseded, const RecallParams& p,
              const Request& req) {
  if (p.relative_time) {
    // Read once, so that all labels are measured from the same instant.
    const std::int64_t now = wall_now_ms();
    for (SearchHit& h : hits) h.relative_time = relative_time(h.grain, now);
  }
  if (p.explanation) {
    for (std::size_t i = 0; i < hits.size(); ++i) hits[i].explanation = explain(hits[i], superseded[i], p, req);
  }
}

}  // namespace

// The pointer is borrowed: the mount table keeps the store. An unknown alias gives null.
const LockedStore* KelnoFacade::mount_store(std::string_view alias) const {
  auto it = mounts_.find(alias);
  return it == mounts_.end() ? nullptr : it->second.get();
}

Result<std::vector<SearchHit>> KelnoFacade::recall(const RecallParams& p) const {
  // Answers before namespaces or rights are looked at, and no store is touched.
  if (asks_for_nothing(p)) return std::vector<SearchHit>{};
  std::vector<std::string> names = requested_namespaces(p, session_namespace_);
  const bool no_namespace = names.empty();
  if (no_namespace) KELNO_TRY_VOID(rights().check(Verb::Read, "*"));
  KELNO_TRY(const std::optional<std::string> alias, split_mount_alias(names, mounts_));
  // Rights name a mounted namespace as the caller does ("alias.inner"): a
  // grant on this memory's "inner" must not open the mount's "inner".
  const std::string rights_prefix = alias ? *alias + "." : std::string();
  KELNO_TRY(const std::vector<bool> exact, check_exact_names(names, rights(), rights_prefix));

  Request req = request_of(p);
  // History is included only when current_only is explicitly false; leaving it unset means current
  // grains only.
  const bool with_superseded = p.current_only == std::optional<bool>(false);
  const store::Deadline deadline =
      recall_deadline_ ? store::Deadline(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*recall_deadline_))
                       : store::Deadline{};

  // The alias came from a successful lookup in mounts_ within split_mount_alias, so mount_store
  // finds it and the dereference holds.
  const LockedStore& locked = alias ? *mount_store(*alias) : store_;
  // None: the prefix scopes matched no namespace.
  using Retrieved = std::optional<std::vector<Candidate>>;
  KELNO_TRY(Retrieved retrieved, locked.run([&](store::Kelno& s) -> Result<Retrieved> {
    KELNO_TRY(std::set<std::string> resolved,
              resolve_scopes(s, names, exact, rights(), rights_prefix, session_principal()));
    // With no names the scope loop yields an empty set, which must be told apart from prefixes
    // that cover nothing: the first reads the shared namespace, the second returns no hits.
    if (no_namespace) {
      resolved = {std::string(kShared)};
    } else if (resolved.empty()) {
      return Retrieved{};
    }
    // Iterating the set gives the sorted, unique list that passes_filters searches.
    req.resolved.assign(resolved.begin(), resolved.end());
    req.multi = req.resolved.size() > 1;
    // A limit of 5000 becomes 1000 on a writable store and stays 5000 on a read-only one.
    if (p.limit) req.fetch = static_cast<std::size_t>(std::min<std::uint64_t>(*p.limit, s.read_only() ? kReadOnlyFetchCap : kFetchCap));
    KELNO_TRY(std::vector<Candidate> candidates,
              req.listing ? list_recent(s, p, req, !with_superseded) : search_hybrid(s, p, req, deadline, with_superseded));
    // Without query text the scores carry no meaning for the caller, so they are made equal. This
    // precedes expansion, whose floor is then 1.
    if (!req.text) {
      for (Candidate& c : candidates) c.score = 1.0F;
    }
    if (p.multi_hop) expand_multi_hop(s, p, req, deadline, candidates);
    return Retrieved{std::move(candidates)};
  }));
  if (!retrieved) return std::vector<SearchHit>{};

  std::vector<SearchHit> hits = filter_and_limit(*retrieved, p, req);
  // Marks come before conflict resolution, which drops hits and flags together, and annotations
  // come last, so labels are built only for hits that remain. Conflicts are resolved after the
  // limit, so fewer hits than the limit may be returned.
  KELNO_TRY(std::vector<bool> superseded, mark_superseded(locked, hits, with_superseded));
  if (p.conflict_resolution) resolve_conflicts(hits, superseded);
  annotate(hits, superseded, p, req);
  return hits;
}

}  // namespace kelno::cal
