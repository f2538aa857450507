#include "store/edges/bundle_insert.hpp"

#include "store/clock.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/head_repair.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {
namespace {

constexpr std::int64_t kHlcShift = 65536;

}  // namespace

core::Result<void> insert_blob(Kelno& store, Bytes blob, const core::Hash& hash, std::int64_t op, std::int64_t hlc) {
  KELNO_TRY_VOID(store.check_writable("import a bundle"));
  DictionaryBatch dict(store);
  KELNO_TRY(auto prep, prep_from_blob(store, std::move(blob), hash, false));
  std::vector<GrainPrep> preps;
  preps.push_back(std::move(prep));
  KELNO_TRY_VOID(fill_embeddings(store.embedder().get(), preps));

  StoreCounters& c = store.counters();
  std::int64_t seq = c.next_seq++;
  std::int64_t op_seq = c.next_op_seq++;
  if (hlc > c.last_hlc) c.last_hlc = hlc;
  const auto delta = fts_delta(preps);
  const GrainPrep& g = preps.front();

  Db& db = store.db();
  KELNO_TRY_VOID(db.begin());
  auto body = [&]() -> core::Result<void> {
    KELNO_TRY(auto range, db.reserve_write(1, 1, 0, now_ms() * kHlcShift, hlc));
    if (range) {
      seq = range->first_seq;
      op_seq = range->first_op_seq;
    }
    KELNO_TRY_VOID(dict.write());
    KELNO_TRY_VOID(insert_prepped(db, preps, seq, op_seq, hlc, dict.fresh_terms_from(),
                                  InsertOptions{op, /*own_entity_rows=*/false}));
    if (g.s && g.p && g.o) {
      KELNO_TRY_VOID(db.execute("INSERT OR REPLACE INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)",
                                {g.ns_id, *g.s, *g.p, seq, hash_param(g.hash), g.created_at}));
      KELNO_TRY_VOID(raise_latest(db, g.ns_id, *g.s, *g.p, *g.o, seq, g.hash.bytes(), g.created_at));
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

}  // namespace kelno::store
