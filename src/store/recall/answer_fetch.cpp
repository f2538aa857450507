/*
 * Turns ranked hits into the answer by one of two paths, chosen by what the database prefers: a
 * query per missing record, or one per chunk of ranks. Both take records from `known` first and
 * pass each through `take`, which appends it with its score. Reaching the deadline is a success
 * with a shorter answer, not an error.
 */
#include "store/recall/answer_fetch.hpp"

#include <algorithm>
#include <string>

#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::store {

namespace {

constexpr std::size_t kFetchChunk = 16;

// An unset `stop_at` never passes, so the fetch then runs to the end.
bool passed(StopAt stop_at) { return stop_at && std::chrono::steady_clock::now() >= *stop_at; }

Result<void> take(LiveRecord&& record, float score, bool keep_records, HybridResult& result) {
  if (keep_records) {
    if (auto address = core::Hash::try_from_bytes(std::span<const std::uint8_t>(record.hash))) {
      result.records.push_back(StoredRecord{*address, std::move(record.blob)});
      result.scores.push_back(score);
      return {};
    }
  }
  // Decoding comes before both appends, so a defect leaves grains and scores the same length.
  KELNO_TRY(auto grain, decode_stored(std::span<const std::uint8_t>(record.blob),
                                      std::span<const std::uint8_t>(record.hash)));
  result.grains.push_back(std::move(grain));
  result.scores.push_back(score);
  return {};
}

// One round trip a grain is cheap on a file and dear on a server: a server
// gets the records of a chunk of ranks in one statement.
Result<void> fetch_batched(Db& db, std::span<const RankedHit> ranked, LiveRecords& known, StopAt stop_at,
                           bool keep_records, HybridResult& result) {
  for (std::size_t at = 0; at < ranked.size(); at += kFetchChunk) {
    if (passed(stop_at)) return {};
    // With 40 hits the chunks cover ranks 0-15, 16-31 and 32-39.
    const std::size_t end = std::min(ranked.size(), at + kFetchChunk);
    std::vector<std::int64_t> seqs;
    LiveRecords by_seq;
    for (std::size_t i = at; i < end; ++i) {
      if (auto it = known.find(ranked[i].seq); it != known.end()) {
        // The entry stays in `known` with its record moved out, so a seq must not come up again in
        // `ranked`.
        by_seq[it->first] = std::move(it->second);
      } else {
        seqs.push_back(ranked[i].seq);
      }
    }
    if (!seqs.empty()) {
      KELNO_TRY(auto rows, db.query("SELECT seq, blob, hash FROM grains WHERE seq IN (" + seq_csv(seqs) + ")", {}));
      for (Row& row : rows) {
        auto seq = row.integer(0);
        auto b = row.blob(1);
        if (seq && b) by_seq[*seq] = LiveRecord{std::move(*b), row.blob(2).value_or(Bytes{})};
      }
    }
    // The statement has no ORDER BY, so rank order is restored here by looking each seq up.
    for (std::size_t i = at; i < end; ++i) {
      if (passed(stop_at)) return {};
      auto it = by_seq.find(ranked[i].seq);
      if (it == by_seq.end()) continue;
      KELNO_TRY_VOID(take(std::move(it->second), ranked[i].score, keep_records, result));
    }
  }
  return {};
}

}  // namespace

Result<void> fetch_answer(Db& db, std::span<const RankedHit> ranked, LiveRecords& known, StopAt stop_at,
                          bool keep_records, HybridResult& result) {
  if (db.prefers_batched_reads()) return fetch_batched(db, ranked, known, stop_at, keep_records, result);
  for (const RankedHit& hit : ranked) {
    if (passed(stop_at)) return {};
    std::optional<LiveRecord> record;
    // A record found here costs no query.
    if (auto it = known.find(hit.seq); it != known.end()) {
      record = std::move(it->second);
    } else {
      KELNO_TRY(record, record_by_seq(db, hit.seq));
    }
    if (!record) continue;
    KELNO_TRY_VOID(take(std::move(*record), hit.score, keep_records, result));
  }
  return {};
}

}  // namespace kelno::store
