#pragma once
// The plain computation of a text search, for tests to hold the engine's
// searches to.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "store/doc_stats.hpp"
#include "store/kelno.hpp"
#include "store/recall/bm25.hpp"
#include "store/text/tokenizer.hpp"
#include "write_fixture.hpp"

namespace kelno::store::testing {

// The plain computation from the index tables: every posting of the
// namespaces read back, scored by the map scorer, ordered, and cut to the
// first `limit` (current) grains.
inline std::vector<std::int64_t> reference(TempMemory& m, const std::vector<std::int64_t>& ns, std::string_view query,
                                           std::size_t limit, bool include_superseded) {
  const std::vector<std::string> tokens = tokenize(query);
  Bm25Postings postings;
  for (const std::string& t : tokens) {
    if (postings.contains(t)) continue;
    auto rows = m.store().db().query(
        "SELECT p.seq, p.tf, d.len FROM fts_post p JOIN fts_vocab v ON v.id = p.term "
        "JOIN fts_doc d ON d.seq = p.seq WHERE v.term = ?1 AND p.ns IN (" + seq_csv(ns) + ") ORDER BY p.rowid",
        {pt(t)});
    EXPECT_TRUE(rows.has_value());
    PostingList& list = postings[t];
    for (const Row& r : *rows) {
      if (!r.integer(0) || !r.integer(1) || !r.integer(2)) continue;  // a NULL length scores nothing
      list.push_back(Bm25Posting::of(*r.integer(0), *r.integer(1), std::max<std::int64_t>(*r.integer(2), 1)));
    }
  }
  // The statistics the engine counts (a handle counts them at its first
  // search).
  EXPECT_TRUE(count_docs_when_needed(m.store()));
  const auto& c = m.store().counters();
  const auto ranked = bm25_rank(tokens, postings, bm25_stats(c.doc_count, c.total_doc_len));
  std::unordered_set<std::int64_t> live;
  auto current = m.store().db().query("SELECT seq FROM grains WHERE svt IS NULL", {});
  EXPECT_TRUE(current.has_value());
  for (const Row& r : *current) live.insert(*r.integer(0));
  std::vector<std::int64_t> out;
  for (const ScoredSeq& s : ranked) {
    if (out.size() >= limit) break;
    if (include_superseded || live.contains(s.seq)) out.push_back(s.seq);
  }
  return out;
}

}  // namespace kelno::store::testing
