#include "store/edges/bundle_insert.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "store/clock.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/deadlock_retry.hpp"
#include "store/write/head_repair.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {
namespace {

constexpr std::string_view kInsertHead =
    "INSERT OR REPLACE INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)";

// Whether `next` is the clock value right after `prev`.
bool follows(std::int64_t prev, std::int64_t next) {
  return prev < std::numeric_limits<std::int64_t>::max() && next == prev + 1;
}

core::Result<void> insert_blobs_once(Kelno& store, std::span<const IncomingBlob> incoming) {
  DictionaryBatch dict(store);
  std::vector<GrainPrep> preps;
  preps.reserve(incoming.size());
  std::int64_t top_hlc = incoming.front().hlc;
  for (const IncomingBlob& in : incoming) {
    KELNO_TRY(auto prep, prep_from_blob(store, in.blob, in.hash, false));
    preps.push_back(std::move(prep));
    top_hlc = std::max(top_hlc, in.hlc);
  }
  KELNO_TRY_VOID(fill_embeddings(store.embedder().get(), preps));

  const auto n = static_cast<std::int64_t>(preps.size());
  StoreCounters& c = store.counters();
  std::int64_t first_seq = c.next_seq;
  std::int64_t first_op = c.next_op_seq;
  c.next_seq += n;
  c.next_op_seq += n;
  if (top_hlc > c.last_hlc) c.last_hlc = top_hlc;
  const auto delta = fts_delta(preps);

  Db& db = store.db();
  KELNO_TRY_VOID(db.begin());
  auto body = [&]() -> core::Result<void> {
    KELNO_TRY(auto range, db.reserve_write(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n), 0,
                                           hlc_now(), top_hlc));
    if (range) {
      first_seq = range->first_seq;
      first_op = range->first_op_seq;
    }
    KELNO_TRY_VOID(dict.write());
    const auto at = [](std::int64_t i) { return static_cast<std::size_t>(i); };
    for (std::int64_t i = 0; i < n;) {
      // A run of records of one op whose clocks follow one another (what
      // one batch of the source wrote) is inserted as one batch: its rows
      // go several to a statement, as the source's write stored them.
      std::int64_t end = i + 1;
      while (end < n && incoming[at(end)].op == incoming[at(i)].op &&
             follows(incoming[at(end - 1)].hlc, incoming[at(end)].hlc))
        ++end;
      // The texts and record bytes move into the rows: only the key, the
      // address and the instant are read again, for the heads below.
      KELNO_TRY_VOID(insert_consumed(db, std::span<GrainPrep>(preps.data() + i, at(end - i)), first_seq + i,
                                     first_op + i, incoming[at(i)].hlc, dict.fresh_terms_from(),
                                     InsertOptions{incoming[at(i)].op, /*own_entity_rows=*/false}));
      for (; i < end; ++i) {
        const GrainPrep& g = preps[at(i)];
        if (!g.s || !g.p || !g.o) continue;
        const std::int64_t seq = first_seq + i;
        KELNO_TRY_VOID(db.execute_hot(kInsertHead, {g.ns_id, *g.s, *g.p, seq, hash_param(g.hash), g.created_at}));
        KELNO_TRY_VOID(raise_latest(db, g.ns_id, *g.s, *g.p, *g.o, seq, g.hash.bytes(), g.created_at));
      }
    }
    return {};
  };
  if (auto done = body(); !done) return std::unexpected(rollback_with(db, std::move(done).error()));
  if (auto committed = db.commit(); !committed) return std::unexpected(rollback_with(db, std::move(committed).error()));
  dict.committed();
  c.doc_count += delta.first;
  c.total_doc_len += delta.second;
  return {};
}

}  // namespace

core::Result<void> insert_blob(Kelno& store, Bytes blob, const core::Hash& hash, std::int64_t op, std::int64_t hlc) {
  std::vector<IncomingBlob> one;
  one.push_back(IncomingBlob{std::move(blob), hash, op, hlc});
  return insert_blobs(store, std::move(one));
}

core::Result<void> insert_blobs(Kelno& store, std::vector<IncomingBlob> incoming) {
  if (incoming.empty()) return {};
  KELNO_TRY_VOID(store.check_writable("import a bundle"));
  // The counter locks come first, the keys' heads after. A rerun keeps the
  // blobs, so each attempt copies them.
  return retrying_lost_deadlocks(store, [&] { return insert_blobs_once(store, incoming); });
}

}  // namespace kelno::store
