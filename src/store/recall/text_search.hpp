#pragma once
// BM25 text search over the store's own index tables (fts_vocab, fts_post,
// fts_doc); no full-text feature of the database engine is used. Posting
// lists read once are kept on the handle for later searches while the index
// stays as it was, or grows only by adds (posting_cache.hpp); a long list
// read once is then looked up only where the query's other words match,
// when bounds show that its other grains cannot rank (text_search.cpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/db.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::store {

class Kelno;

// The instant past which a search gives up; none runs unbounded.
using StopAt = std::optional<std::chrono::steady_clock::time_point>;

// A grain's stored record and row address, as read with its liveness.
using LiveRecord = RowRecord;
using LiveRecords = std::unordered_map<std::int64_t, LiveRecord>;

// Matching grain sequence numbers, best first, at most `limit`. Without
// `include_superseded` only current grains are returned, and up to `limit`
// of them whenever that many current matches exist. Once `stop_at` has
// passed the search stops between statements and answers what it has
// (nothing before scoring). The work is linear in the query's length.
// With `records`, the current grains whose liveness was read get their
// records there too, from the same statement (some may not be returned).
Result<std::vector<std::int64_t>> search_text_inner(Kelno& store, std::span<const std::int64_t> ns_ids,
                                                    std::string_view query, std::size_t limit,
                                                    bool include_superseded, StopAt stop_at = std::nullopt,
                                                    LiveRecords* records = nullptr);

// Which of `seqs` are current (svt NULL).
Result<std::unordered_set<std::int64_t>> live_seqs(Db& db, std::span<const std::int64_t> seqs);

// The vocabulary id of a term, none when the vocabulary does not hold it. A
// hit is cached; a miss is not.
Result<std::optional<std::int64_t>> fts_term_lookup(Kelno& store, std::string_view term);

}  // namespace kelno::store
