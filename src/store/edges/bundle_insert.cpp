#include "store/edges/bundle_insert.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "store/clock.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/batch_parallel.hpp"
#include "store/write/deadlock_retry.hpp"
#include "store/write/head_repair.hpp"
#include "store/write/insert_prepped.hpp"
#include "store/write/row_batch.hpp"

namespace kelno::store {
namespace {

// A grain from elsewhere stands beside the key's heads: its own seq is
// new, so its row adds a head and replaces none.
const MultiInsert& head_insert() {
  static const MultiInsert m("INSERT OR REPLACE INTO heads(ns,s,p,seq,hash,created_at) VALUES ", "(?,?,?,?,?,?)");
  return m;
}

const MultiInsert& latest_upsert() {
  static const MultiInsert m("INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES ", "(?,?,?,?,?,?)");
  return m;
}

// Whether `next` is the clock value right after `prev`.
bool follows(std::int64_t prev, std::int64_t next) {
  return prev < std::numeric_limits<std::int64_t>::max() && next == prev + 1;
}

bool has_triple(const GrainPrep& g) { return g.s && g.p && g.o; }

// Whether `a` would displace `b` as its key's latest entity: created later,
// or at the same instant with a bytewise greater address (raise_latest's
// rule).
bool newer(const GrainPrep& a, const GrainPrep& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  const auto& x = a.hash.bytes();
  const auto& y = b.hash.bytes();
  return std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end());
}

struct KeyHash {
  std::size_t operator()(const std::tuple<std::int64_t, std::int64_t, std::int64_t>& k) const noexcept {
    const auto [ns, s, p] = k;
    std::size_t h = std::hash<std::int64_t>{}(ns);
    h = h * 1000003u ^ std::hash<std::int64_t>{}(s);
    return h * 1000003u ^ std::hash<std::int64_t>{}(p);
  }
};

// The head rows of the stored grains with a full triple, and each key's
// latest entity moved to the newest of them where it is newer than the
// key's latest here. Grains arrive in batch order, so applying raise_latest
// grain by grain leaves each key with the newest of its stored latest and
// the batch's grains of it: the batch's newest per key is found in memory
// and raised once. A key whose subject is a term this write created has no
// row here to compare with, so its latest is written without a read.
Result<void> write_heads(Db& db, std::span<const GrainPrep> preps, std::int64_t first_seq,
                         std::int64_t fresh_terms_from) {
  RowBatch heads(head_insert());
  heads.reserve_rows(preps.size());
  std::unordered_map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::size_t, KeyHash> newest;
  std::vector<std::size_t> keys;  // each key's first grain, in batch order
  for (std::size_t i = 0; i < preps.size(); ++i) {
    const GrainPrep& g = preps[i];
    if (!has_triple(g)) continue;
    heads.add(g.ns_id, *g.s, *g.p, first_seq + static_cast<std::int64_t>(i), hash_param(g.hash), g.created_at);
    auto [it, first] = newest.try_emplace({g.ns_id, *g.s, *g.p}, i);
    if (first) {
      keys.push_back(i);
    } else if (newer(g, preps[it->second])) {
      it->second = i;
    }
  }
  KELNO_TRY_VOID(heads.flush(db));
  RowBatch fresh(latest_upsert(), 3);
  for (std::size_t first : keys) {
    const GrainPrep& key = preps[first];
    const std::size_t i = newest.at({key.ns_id, *key.s, *key.p});
    const GrainPrep& g = preps[i];
    const std::int64_t seq = first_seq + static_cast<std::int64_t>(i);
    if (*g.s >= fresh_terms_from) {
      fresh.add(g.ns_id, *g.s, *g.p, *g.o, seq, hash_param(g.hash));
    } else {
      KELNO_TRY_VOID(raise_latest(db, g.ns_id, *g.s, *g.p, *g.o, seq, g.hash.bytes(), g.created_at));
    }
  }
  return fresh.flush(db);
}

// Decoding reads nothing the handle changes, so it runs on the helper
// threads; interning and the rest of preparation run here, in order.
Result<std::vector<GrainPrep>> prepare(Kelno& store, std::span<const IncomingBlob> incoming) {
  const std::size_t n = incoming.size();
  const bool count_tokens = counts_tokens(store);
  std::vector<std::optional<Result<DecodedGrain>>> decoded(n);
  for_each_grain(store, n, [&](std::size_t i) {
    decoded[i] = decode_for_prep(std::span<const std::uint8_t>(incoming[i].blob), count_tokens, &store);
  });
  std::vector<std::pair<const DecodedGrain*, const core::Hash*>> ahead;
  ahead.reserve(n);
  for (std::size_t i = 0; i < n && *decoded[i]; ++i) ahead.emplace_back(&**decoded[i], &incoming[i].hash);
  KELNO_TRY_VOID(intern_ahead(store, ahead, false));
  std::vector<GrainPrep> preps;
  preps.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    KELNO_TRY(auto prep, prep_from_decoded(store, std::move(*decoded[i]), incoming[i].blob, incoming[i].hash, false));
    preps.push_back(std::move(prep));
  }
  return preps;
}

core::Result<void> insert_blobs_once(Kelno& store, std::span<const IncomingBlob> incoming) {
  DictionaryBatch dict(store);
  KELNO_TRY(std::vector<GrainPrep> preps, prepare(store, incoming));
  std::int64_t top_hlc = incoming.front().hlc;
  for (const IncomingBlob& in : incoming) top_hlc = std::max(top_hlc, in.hlc);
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
    const std::int64_t fresh_terms_from = dict.fresh_terms_from();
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
      // address and the instant are read again, for the heads.
      KELNO_TRY_VOID(insert_consumed(db, std::span<GrainPrep>(preps.data() + i, at(end - i)), first_seq + i,
                                     first_op + i, incoming[at(i)].hlc, fresh_terms_from,
                                     InsertOptions{incoming[at(i)].op, /*own_entity_rows=*/false}));
      i = end;
    }
    return write_heads(db, preps, first_seq, fresh_terms_from);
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
