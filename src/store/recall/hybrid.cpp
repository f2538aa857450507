/*
 * Answers a recall by running up to three kinds of search, by subject and relation, by text and by
 * vector, and fusing their ranked lists into one. recall_hybrid_ids does the work: it gathers the
 * lists, fuses them, reranks or diversifies the candidates if asked, fetches the winners, records
 * the event and applies egress. The functions after it turn namespaces into ids, call it and shape
 * its result. The deadline runs from the start of that call, and once it has passed the remaining
 * optional steps are skipped without an error. Snapshots are held for the whole search only when
 * no embedder or reranker can be called.
 */
#include "store/recall/hybrid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/authz/ns_scope.hpp"
#include "core/record/grain_reader.hpp"
#include "store/kelno.hpp"
#include "store/read_hold.hpp"
#include "store/recall/answer_fetch.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/mmr.hpp"
#include "store/recall/rerank_backend.hpp"
#include "store/recall/rerank_order.hpp"
#include "store/recall/structural.hpp"
#include "store/recall/text_search.hpp"
#include "store/text/query_expander.hpp"
#include "store/vector/grain_embeddings.hpp"
#include "store/vector/vector_leg.hpp"
#include "store/write/index_view.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {

namespace {

using Clock = std::chrono::steady_clock;

// Used only when the store has no expander of its own.
constexpr std::size_t kDefaultMaxExpansions = 4;

// Clamps a count for use as an SQL LIMIT; a plain cast of a value above the int64 maximum would
// turn negative.
std::int64_t to_i64(std::size_t n) {
  return n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

// One starting point and an optional time budget, shared by all steps of a search. passed() is
// asked between steps, while stop_at() gives a search or fetch a fixed moment at which to stop by
// itself.
struct DeadlineClock {
  Clock::time_point start;
  Deadline deadline;
  bool passed() const {
    if (!deadline) return false;
    const auto now = Clock::now();
    const auto elapsed = now < start ? Clock::duration::zero() : now - start;
    // A budget of zero counts as passed at once, because equality is enough.
    return elapsed >= *deadline;
  }
  StopAt stop_at() const {
    // Compared with the room left after start, because adding a huge budget to start would
    // overflow; such a budget gives no stopping point at all.
    if (!deadline || *deadline > Clock::time_point::max() - start) return std::nullopt;
    return start + *deadline;
  }
};

// An embedder answer the vector statement cannot compare (empty, non-finite
// or of another dimension than the file declares) is the embedder's failure.
bool usable_query_vector(Kelno& store, const std::vector<float>& vec) {
  if (vec.empty()) return false;
  if (!std::all_of(vec.begin(), vec.end(), [](float f) { return std::isfinite(f); })) return false;
  const auto& declared = store.declared_embedding();
  // Without a declared dimension, or with a declared 0, a vector of any length is accepted.
  return !declared || declared->dim == 0 || declared->dim == vec.size();
}

// The vector leg with the text legs as its `beside` work (see
// vector_leg_seqs): without a usable query vector they run alone.
std::vector<std::int64_t> vector_leg(Kelno& store, std::span<const std::int64_t> ns_ids, std::string_view query,
                                     std::size_t depth, bool include_superseded, const LegBeside& beside) {
  EmbedBackend* embedder = store.embedder().get();
  if (!ns_ids.empty() && embedder != nullptr) {
    auto vec = embedder->embed_as(query, true);
    // A failed embedding is not returned as an error: the search goes on with the other legs, just
    // as it does without an embedder.
    if (vec && usable_query_vector(store, *vec)) {
      return vector_leg_seqs(store, ns_ids, *vec, depth, include_superseded, &beside);
    }
  }
  // The returned flag only says whether a vector answer is wanted, and here there is none to keep
  // or drop.
  beside();
  return {};
}

// Reads both lists, so the event names the answered addresses whether the result holds grains or,
// with keep_records, stored records.
std::vector<core::Hash> answer_hashes(const HybridResult& r) {
  std::vector<core::Hash> out;
  out.reserve(r.grains.size() + r.records.size());
  for (const auto& g : r.grains) out.push_back(g.hash);
  for (const auto& record : r.records) out.push_back(record.address);
  return out;
}

// Relies on scores[i] belonging to grains[i]. It looks at grains only, so it is meant for results
// fetched without keep_records.
Result<std::vector<Hit>> pair_up(HybridResult r) {
  std::vector<Hit> hits;
  hits.reserve(r.grains.size());
  for (std::size_t i = 0; i < r.grains.size(); ++i) hits.push_back({std::move(r.grains[i]), r.scores[i]});
  return hits;
}

}  // namespace

// The structural leg: sequence numbers of the subject's triples, highest first, at most `depth` of
// them. A relation without a subject finds nothing, and a name the store has no term for gives an
// empty list, not an error.
Result<std::vector<std::int64_t>> recall_seqs(Kelno& store, std::span<const std::int64_t> ns_ids,
                                              const std::optional<std::string>& subject,
                                              const std::optional<std::string>& relation, std::size_t depth,
                                              bool include_superseded) {
  std::vector<std::int64_t> out;
  if (!subject || ns_ids.empty()) return out;
  KELNO_TRY(auto s, store.term_lookup(*subject));
  if (!s) return out;
  std::optional<std::int64_t> p;
  if (relation) {
    KELNO_TRY(p, store.term_lookup(*relation));
    // Returning here keeps an unknown relation from falling through to the query by subject alone,
    // which would match every relation.
    if (!p) return out;
  }
  for (std::int64_t ns : ns_ids) {
    std::vector<Row> rows;
    if (p) {
      // The statements differ only in cur=1, which leaves out superseded triples.
      KELNO_TRY(rows, store.db().query_hot(
                          include_superseded
                              ? "SELECT seq FROM triples WHERE ns=?1 AND s=?2 AND p=?3 ORDER BY seq DESC LIMIT ?4"
                              : "SELECT seq FROM triples WHERE ns=?1 AND s=?2 AND p=?3 AND cur=1 ORDER BY seq DESC LIMIT ?4",
                          {ns, *s, *p, to_i64(depth)}));
    } else {
      KELNO_TRY(rows, store.db().query_hot(
                          include_superseded
                              ? "SELECT seq FROM triples WHERE ns=?1 AND s=?2 ORDER BY seq DESC LIMIT ?3"
                              : "SELECT seq FROM triples WHERE ns=?1 AND s=?2 AND cur=1 ORDER BY seq DESC LIMIT ?3",
                          {ns, *s, to_i64(depth)}));
    }
    auto seqs = first_column_integers(rows);
    out.insert(out.end(), seqs.begin(), seqs.end());
  }
  // Each namespace was read up to the full depth, so the highest of all are surely among them:
  // with depth 3, lists 9, 4, 2 and 8, 7, 1 merge and are cut to 9, 8, 7. A single namespace is
  // already ordered and cut by its statement.
  if (ns_ids.size() > 1) {
    std::stable_sort(out.begin(), out.end(), std::greater<>());
    if (out.size() > depth) out.resize(depth);
  }
  return out;
}

// Needs a reranker on the store, which rank_fused checks before calling. The texts of the pool are
// read one grain at a time and sent in a single request.
Result<std::vector<RankedHit>> rerank_pool(Kelno& store, std::string_view query, std::size_t k,
                                           const Fused& fused) {
  if (fused.list.empty()) return std::vector<RankedHit>{};
  const std::vector<std::int64_t> pool = candidate_pool(fused, k);
  std::vector<std::string> texts;
  texts.reserve(pool.size());
  for (std::int64_t seq : pool) {
    KELNO_TRY(auto found, grain_by_seq(store.db(), seq));
    if (!found) {
      // An empty text holds the place of a missing grain. Skipping it would shift the later texts,
      // and the reranker's scores would land on the wrong sequence numbers.
      texts.emplace_back();
      continue;
    }
    core::DeserializedGrain& g = *found;
    // The reranker is outside the store: its texts leave as any read does.
    KELNO_TRY_VOID(egress_one(store, std::nullopt, g));
    texts.push_back(projected_text(g).value_or(std::string{}));
  }
  // The answer is kept as a Result and not unwrapped, so a failing reranker does not fail the
  // recall at this point: rank_by_rerank gets the failure along with the fusion to work from.
  const Result<std::vector<float>> answer = store.reranker()->rerank(query, texts);
  return rank_by_rerank(pool, answer, fused, k);
}

// Picks up to k candidates by weighing closeness to the query against likeness to one another,
// with lambda as the weight. Needs an embedder on the store, which rank_fused checks before
// calling.
Result<std::vector<RankedHit>> diversify_pool(Kelno& store, std::string_view query, std::size_t k, float lambda,
                                              const Fused& fused) {
  if (fused.list.empty()) return std::vector<RankedHit>{};
  // One candidate leaves nothing to diversify, so the embedder and the vector queries are spared;
  // its score is the fusion score divided by the norm.
  if (fused.list.size() == 1) {
    if (k == 0) return std::vector<RankedHit>{};
    return std::vector<RankedHit>{{fused.list.front().seq, static_cast<float>(fused.list.front().score / fused.norm)}};
  }
  const std::vector<std::int64_t> pool = candidate_pool(fused, k);
  // The vector made in vector_leg is not passed along, so the query is embedded again; a failure
  // here is returned to the caller.
  KELNO_TRY(auto vec, store.embedder()->embed_as(query, true));
  // The sequence numbers are integers written straight into the statement, while the query vector
  // is bound as JSON text. The width filter is added so that vectors of another size than declared
  // are not compared.
  KELNO_TRY(auto rel_rows,
            store.db().query("SELECT seq, vector_distance_cos(vec, vector32(?1)) FROM embeddings WHERE seq IN (" +
                                 seq_csv(pool) + ")" + declared_width_filter(store, "vec"),
                             {vec_to_json(vec)}));
  // A distance is taken from a real or an integer column value; with anything else the row is
  // ignored.
  auto distance = [](const Row& row, std::size_t i) -> std::optional<float> {
    if (auto r = row.real(i)) return static_cast<float>(*r);
    if (auto n = row.integer(i)) return static_cast<float>(*n);
    return std::nullopt;
  };
  RelevanceMap relevance;
  for (const Row& row : rel_rows) {
    auto seq = row.integer(0);
    auto d = distance(row, 1);
    // Turns a cosine distance into a similarity: 0.25 becomes 0.75. A candidate without a usable
    // row gets no entry, which is how the later steps can tell it has no known relevance.
    if (seq && d) relevance[*seq] = 1.0F - *d;
  }
  const std::vector<std::int64_t> candidates = mmr_candidates(pool, relevance);
  PairSimilarity pairs;
  if (candidates.size() >= 2) {
    const std::string list = seq_csv(candidates);
    // The condition a.seq < b.seq yields each pair once and never a grain with itself: candidates
    // 4, 7 and 9 give (4,7), (4,9) and (7,9). The map keys therefore have the smaller number
    // first.
    KELNO_TRY(auto pair_rows,
              store.db().query("SELECT a.seq, b.seq, vector_distance_cos(a.vec, b.vec) FROM embeddings a JOIN "
                               "embeddings b ON a.seq < b.seq WHERE a.seq IN (" + list + ") AND b.seq IN (" + list + ")" +
                                   declared_width_filter(store, "a.vec") + declared_width_filter(store, "b.vec"),
                               {}));
    for (const Row& row : pair_rows) {
      if (row.size() < 3) continue;
      auto a = row.integer(0);
      auto b = row.integer(1);
      auto d = distance(row, 2);
      if (a && b && d) pairs[{*a, *b}] = 1.0F - *d;
    }
  }
  // Selection is given the whole pool, not just `candidates`, so grains without a vector are still
  // known to it. The order comes from this step, the scores from the fusion.
  const std::vector<std::int64_t> answer = mmr_select(pool, relevance, pairs, lambda, k);
  return score_by_fusion(answer, fused);
}

namespace {

// The text legs: the query, then each of its phrasings while the deadline
// allows, each list appended to `lists` as it is read. `alone_records`, when
// given, receives the first leg's records read with their liveness.
Result<void> text_legs(Kelno& store, std::span<const std::int64_t> ns_ids, const std::string& query, std::size_t depth,
                       const HybridOptions& options, const DeadlineClock& clock, LiveRecords* alone_records,
                       std::vector<std::vector<std::int64_t>>& lists) {
  // A failure of this first search fails the recall. Its list is appended even when empty, unlike
  // those of the phrasings.
  KELNO_TRY(auto first, search_text_inner(store, ns_ids, query, depth, options.include_superseded, clock.stop_at(),
                                          alone_records));
  lists.push_back(std::move(first));
  // Expansion is pointless in a store that does not index text, so only the query itself is
  // searched there.
  if (!options.query_expansion || !store.index_text()) return {};
  std::vector<std::string> phrasings;
  if (store.expander()) {
    phrasings = store.expander()->expand(query);
  } else {
    phrasings = EnglishExpander(kDefaultMaxExpansions).expand(query);
  }
  for (const std::string& phrasing : phrasings) {
    // Checked before each phrasing; the lists read up to then are kept and fused.
    if (clock.passed()) break;
    KELNO_TRY(auto more, search_text_inner(store, ns_ids, phrasing, depth, options.include_superseded, clock.stop_at()));
    if (!more.empty()) lists.push_back(std::move(more));
  }
  return {};
}

// The fused candidates in answer order: reranked or diversified when asked
// for and the deadline allows, else in fusion order.
Result<std::vector<RankedHit>> rank_fused(Kelno& store, const std::optional<std::string>& query, std::size_t k,
                                          const HybridOptions& options, const DeadlineClock& clock, const Fused& fused) {
  // Reranking wins when both are asked for, but a request to rerank without a reranker on the
  // store still lets diversity apply.
  if (query && options.rerank && store.reranker() && !clock.passed()) return rerank_pool(store, *query, k, fused);
  if (query && options.diversity && store.embedder() && !clock.passed())
    return diversify_pool(store, *query, k, *options.diversity, fused);
  return fusion_order(fused, k);
}

}  // namespace

Result<HybridResult> recall_hybrid_ids(Kelno& store, std::string_view label, std::span<const std::int64_t> ns_ids,
                                       std::optional<std::string_view> egress_ns,
                                       const std::optional<std::string>& subject,
                                       const std::optional<std::string>& relation,
                                       const std::optional<std::string>& query, std::size_t k, Deadline deadline,
                                       const HybridOptions& options) {
  // Measured in bytes, not characters, and refused before any read, so a refused query leaves no
  // recall event.
  if (query && query->size() > kMaxRecallQueryBytes) {
    return std::unexpected(KelnoError::validation(
        "the search query is " + std::to_string(query->size()) + " bytes long; at most " +
        std::to_string(kMaxRecallQueryBytes) + " bytes are accepted — shorten the query"));
  }
  const DeadlineClock clock{Clock::now(), deadline};
  // Reranking and diversity choose among more candidates than they return, so leg_depth is told to
  // read further than for a plain fusion.
  const bool wide_pool = options.diversity.has_value() || options.rerank;
  // A text leg that is the only leg (no subject, no embedder, one phrasing)
  // is fused into its own order, so its first k live matches are the
  // answer: ranked deeper, it would only check the liveness of grains that
  // are never shown.
  const bool text_alone = !subject && store.embedder() == nullptr && !options.query_expansion;
  const bool answer_alone = text_alone && !wide_pool;
  const std::size_t depth = answer_alone ? k : leg_depth(k, wide_pool);
  HybridResult result;
  // The lone text leg's records, read with their liveness in the search's
  // one snapshot: the records the answer shows.
  LiveRecords alone_records;

  // The reads of one search share one snapshot, except across a call to an
  // embedder or reranker: that may take long, and a held snapshot keeps
  // writers of the file waiting.
  const bool calls_out = store.embedder() != nullptr || (options.rerank && store.reranker() != nullptr);
  // Exactly one scheme is in force: this hold when nothing calls out, otherwise the shorter ones
  // around the text legs and the fetch, which take the opposite flag.
  ReadHold whole(store.db(), !calls_out);

  std::vector<std::vector<std::int64_t>> lists;
  // Runs whatever the deadline says, and without a subject adds an empty list.
  KELNO_TRY(auto structural, recall_seqs(store, ns_ids, subject, relation, depth, options.include_superseded));
  lists.push_back(std::move(structural));

  if (query && !clock.passed()) {
    // The text legs run on this thread while the pool's threads scan the
    // vectors. The vector leg's answer counts only where it would have run
    // after them: when they succeeded and the deadline had not passed.
    std::vector<std::vector<std::int64_t>> text_lists;
    // Starts out as success and is filled in by the lambda, which can only return a bool; the
    // error itself is picked up after vector_leg returns.
    Result<void> text_done;
    bool vector_wanted = false;
    const LegBeside beside = [&] {
      const ReadHold legs(store.db(), calls_out);
      // Records are collected only when the text leg alone decides the answer, since only then are
      // its matches certain to be the ones shown.
      text_done = text_legs(store, ns_ids, *query, depth, options, clock, answer_alone ? &alone_records : nullptr,
                            text_lists);
      vector_wanted = text_done.has_value() && !clock.passed();
      return vector_wanted;
    };
    auto nearest = vector_leg(store, ns_ids, *query, depth, options.include_superseded, beside);
    // Has to follow vector_leg, because text_done and vector_wanted get their values while it
    // runs.
    KELNO_TRY_VOID(text_done);
    for (auto& list : text_lists) lists.push_back(std::move(list));
    if (vector_wanted) lists.push_back(std::move(nearest));
  }

  // Without a single match there is nothing to fuse or fetch, but the recall is still recorded,
  // with no addresses.
  const bool any = std::any_of(lists.begin(), lists.end(), [](const auto& l) { return !l.empty(); });
  if (!any) {
    whole.release();
    record_recall_event(store, label, subject, relation, query, std::span<const core::Hash>{}, clock.start);
    return result;
  }

  const Fused fused = fuse_reciprocal_rank(lists);
  KELNO_TRY(const std::vector<RankedHit> ranked, rank_fused(store, query, k, options, clock, fused));

  // A deadline that passes during ranking gives an empty result, not an error, and the event below
  // then names no addresses.
  if (!clock.passed()) {
    const ReadHold fetch(store.db(), calls_out);
    // alone_records is empty unless the text leg ran alone, so other searches read their winners
    // here.
    KELNO_TRY_VOID(fetch_answer(store.db(), ranked, alone_records, clock.stop_at(), options.keep_records, result));
  }

  // Let go before the event is recorded and before egress runs, as neither needs the snapshot and
  // writers may be waiting for it.
  whole.release();
  // The answered addresses are gathered only for a handle that keeps events.
  if (store.telemetry() != nullptr) {
    record_recall_event(store, label, subject, relation, query, answer_hashes(result), clock.start);
  }
  // Only grains pass through egress here, not stored records. Whoever sets keep_records must
  // therefore make sure that egress is not engaged, as recall_hybrid_records does.
  KELNO_TRY_VOID(egress_exit(store, egress_ns, result.grains));
  return result;
}

Result<std::vector<Hit>> recall_hybrid_scored(Kelno& store, std::string_view ns,
                                              const std::optional<std::string>& subject,
                                              const std::optional<std::string>& relation,
                                              const std::optional<std::string>& query, std::size_t k,
                                              Deadline deadline, const HybridOptions& options) {
  KELNO_TRY(auto ids, store.ns_param_ids(ns));
  std::optional<std::string_view> egress_ns;
  // A pattern with '*' can match several namespaces, so no single one can be named for egress.
  if (ns.find('*') == std::string_view::npos) egress_ns = ns;
  KELNO_TRY(auto r, recall_hybrid_ids(store, ns, ids, egress_ns, subject, relation, query, k, deadline, options));
  return pair_up(std::move(r));
}

// GCC 12 reports the move of a ScoredRecord's variant as reading an
// uninitialized member of the grain's field map (a known false positive of
// its flow analysis, seen only when this source is compiled alone).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<std::vector<ScoredRecord>> recall_hybrid_records(Kelno& store, std::string_view ns,
                                                        const std::optional<std::string>& subject,
                                                        const std::optional<std::string>& relation,
                                                        const std::optional<std::string>& query, std::size_t k,
                                                        Deadline deadline, HybridOptions options) {
  std::vector<ScoredRecord> out;
  // Stored records are handed out undecoded and cannot pass egress, so with egress engaged the
  // search goes through decoded grains instead.
  if (egress_engaged(store)) {
    KELNO_TRY(auto hits, recall_hybrid_scored(store, ns, subject, relation, query, k, deadline, options));
    out.reserve(hits.size());
    for (Hit& hit : hits) out.push_back({std::move(hit.grain), hit.score});
    return out;
  }
  KELNO_TRY(auto ids, store.ns_param_ids(ns));
  // `options` is taken by value, so setting the flag does not reach the caller's copy.
  options.keep_records = true;
  KELNO_TRY(auto r, recall_hybrid_ids(store, ns, ids, std::nullopt, subject, relation, query, k, deadline, options));
  // A row whose address column is not an address was decoded, and failed,
  // in the fetch: an answer holds records only.
  out.reserve(r.records.size());
  // Relies on scores[i] belonging to records[i], as pair_up does for grains.
  for (std::size_t i = 0; i < r.records.size(); ++i) out.push_back({std::move(r.records[i]), r.scores[i]});
  return out;
}
#pragma GCC diagnostic pop

Result<std::vector<Hit>> recall_hybrid_scoped_scored(Kelno& store, std::span<const std::string> namespaces,
                                                     const std::optional<std::string>& subject,
                                                     const std::optional<std::string>& relation,
                                                     const std::optional<std::string>& query, std::size_t k,
                                                     Deadline deadline, const HybridOptions& options) {
  std::vector<std::int64_t> ids;
  std::string label;
  for (std::size_t i = 0; i < namespaces.size(); ++i) {
    KELNO_TRY_VOID(core::require_exact_ns("a resolved recall scope element", namespaces[i]));
    KELNO_TRY(auto id, store.term_lookup(namespaces[i]));
    // An unknown namespace is not an error. For a and b with b unknown, only a is searched, while
    // the label recorded is still "a,b".
    if (id) ids.push_back(*id);
    if (i > 0) label += ",";
    label += namespaces[i];
  }
  std::optional<std::string_view> egress_ns;
  // Counts the namespaces asked for, not the ids found, so a and an unknown b still go without a
  // single egress namespace.
  if (namespaces.size() == 1) egress_ns = namespaces.front();
  KELNO_TRY(auto r, recall_hybrid_ids(store, label, ids, egress_ns, subject, relation, query, k, deadline, options));
  return pair_up(std::move(r));
}

}  // namespace kelno::store
