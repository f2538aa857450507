#include "store/recall/text_search.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "store/kelno.hpp"
#include "store/recall/bm25.hpp"
#include "store/text/tokenizer.hpp"

namespace kelno::store {

namespace {

// The term is bound, so it is not read back: one text value less per posting.
constexpr std::string_view kPerTermPostings =
    "SELECT p.seq, p.tf, d.len FROM fts_post p\n"
    "             JOIN fts_vocab v ON v.id = p.term\n"
    "             JOIN fts_doc d ON d.seq = p.seq\n"
    "             WHERE v.term = ?1 AND p.ns = ?2";

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

void collect(const std::vector<Row>& rows, Bm25Postings& postings) {
  // Rows of one term come in runs; look the list up once per run.
  std::vector<Bm25Posting>* list = nullptr;
  std::string_view list_term;
  for (const Row& row : rows) {
    if (row.size() < 4) continue;
    auto term = row.text(0);
    auto seq = row.integer(1);
    auto tf = row.integer(2);
    auto len = row.integer(3);
    if (!term || !seq || !tf || !len) continue;
    if (list == nullptr || *term != list_term) {
      auto [it, inserted] = postings.try_emplace(std::string(*term));
      list = &it->second;
      list_term = it->first;
      if (inserted) list->reserve(rows.size());
    }
    list->push_back({*seq, *tf, std::max<std::int64_t>(*len, 1)});
  }
}

// Rows of (seq, tf, len), all of one term.
void collect_term(const std::string& term, const std::vector<Row>& rows, Bm25Postings& postings) {
  if (rows.empty()) return;
  std::vector<Bm25Posting>& list = postings[term];
  list.reserve(list.size() + rows.size());
  for (const Row& row : rows) {
    if (row.size() < 3) continue;
    auto seq = row.integer(0);
    auto tf = row.integer(1);
    auto len = row.integer(2);
    if (!seq || !tf || !len) continue;
    list.push_back({*seq, *tf, std::max<std::int64_t>(*len, 1)});
  }
}

}  // namespace

Result<std::unordered_set<std::int64_t>> live_seqs(Db& db, std::span<const std::int64_t> seqs) {
  std::unordered_set<std::int64_t> out;
  if (seqs.empty()) return out;
  const std::string sql = "SELECT seq FROM grains WHERE svt IS NULL AND seq IN (" + seq_csv(seqs) + ")";
  KELNO_TRY(auto rows, db.query(sql, {}));
  for (const Row& row : rows) {
    if (auto s = row.integer(0)) out.insert(*s);
  }
  return out;
}

Result<std::optional<std::int64_t>> fts_term_lookup(Kelno& store, std::string_view term) {
  auto& cache = store.fts_vocab_ids();
  if (auto it = cache.find(std::string(term)); it != cache.end()) return std::optional<std::int64_t>{it->second};
  KELNO_TRY(auto rows, store.db().query("SELECT id FROM fts_vocab WHERE term = ?1", {pt(term)}));
  if (rows.empty()) return std::optional<std::int64_t>{};
  auto id = rows.front().integer(0);
  if (id) cache.emplace(std::string(term), *id);
  return id;
}

Result<std::vector<std::int64_t>> search_text_inner(Kelno& store, std::span<const std::int64_t> ns_ids,
                                                    std::string_view query, std::size_t limit,
                                                    bool include_superseded) {
  std::vector<std::int64_t> out;
  if (ns_ids.empty() || limit == 0 || !store.index_text()) return out;
  const std::vector<std::string> tokens = tokenize(query);
  if (tokens.empty()) return out;

  Db& db = store.db();
  KELNO_TRY(auto backend_stats, db.collection_stats());
  const CollectionStats cs = backend_stats.value_or(
      CollectionStats{store.counters().doc_count, store.counters().total_doc_len});
  const Bm25Stats stats = bm25_stats(cs.doc_count, cs.total_doc_len);

  std::vector<std::string> distinct;
  for (const std::string& t : tokens) {
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
  }

  Bm25Postings postings;
  if (ns_ids.size() == 1 && (distinct.size() == 1 || !db.prefers_batched_reads())) {
    for (const std::string& t : distinct) {
      KELNO_TRY(auto rows, db.query_hot(kPerTermPostings, {pt(t), ns_ids.front()}));
      collect_term(t, rows, postings);
    }
  } else {
    std::string placeholders;
    Params params;
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      if (i > 0) placeholders += ",";
      placeholders += "?" + std::to_string(i + 1);
      params.push_back(pt(distinct[i]));
    }
    const std::string sql =
        "SELECT v.term, p.seq, p.tf, d.len FROM fts_post p\n"
        "             JOIN fts_vocab v ON v.id = p.term\n"
        "             JOIN fts_doc d ON d.seq = p.seq\n"
        "             WHERE p.ns IN (" + seq_csv(ns_ids) + ") AND v.term IN (" + placeholders + ")";
    KELNO_TRY(auto rows, db.query(sql, std::move(params)));
    collect(rows, postings);
  }

  std::vector<ScoredSeq> ranked = bm25_scores(tokens, postings, stats);
  if (ranked.empty()) return out;
  if (include_superseded) {
    sort_scored_prefix(ranked, limit);
    const std::size_t n = std::min(limit, ranked.size());
    for (std::size_t i = 0; i < n; ++i) out.push_back(ranked[i].seq);
    return out;
  }
  // Liveness is checked window by window: first the top 4 × limit, then
  // doubling windows further down, so that a run of superseded top matches
  // never hides current matches below it.
  std::size_t start = 0;
  std::size_t window = saturating_mul(4, limit);
  sort_scored_prefix(ranked, window);
  bool fully_sorted = window >= ranked.size();
  while (out.size() < limit && start < ranked.size()) {
    const std::size_t end = ranked.size() - start <= window ? ranked.size() : start + window;
    if (start > 0 && !fully_sorted) {
      // Past the first window: order the rest once.
      std::sort(ranked.begin() + static_cast<std::ptrdiff_t>(start), ranked.end(), ranks_before);
      fully_sorted = true;
    }
    std::vector<std::int64_t> seqs;
    seqs.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) seqs.push_back(ranked[i].seq);
    KELNO_TRY(auto live, live_seqs(db, seqs));
    for (std::int64_t s : seqs) {
      if (out.size() >= limit) break;
      if (live.contains(s)) out.push_back(s);
    }
    start = end;
    window = saturating_mul(window, 2);
  }
  return out;
}

}  // namespace kelno::store
