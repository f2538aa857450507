#include "store/edges/bundle_insert.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "store/clock.hpp"
#include "store/edges/bundle_heads.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/shared_schema_db.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/batch_parallel.hpp"
#include "store/write/deadlock_retry.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {
namespace {

// Whether `next` is the clock value right after `prev`.
bool follows(std::int64_t prev, std::int64_t next) {
  return prev < std::numeric_limits<std::int64_t>::max() && next == prev + 1;
}

// Decoding reads nothing the handle changes, so the blobs not decoded
// ahead are decoded on the helper threads; then, where the backend hands
// out ids, every id preparation will ask for is interned at once.
Result<void> decode(Kelno& store, std::span<IncomingBlob> incoming) {
  const bool count_tokens = counts_tokens(store);
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    if (!incoming[i].decoded) missing.push_back(i);
  }
  for_each_grain(store, missing.size(), [&](std::size_t k) {
    IncomingBlob& in = incoming[missing[k]];
    in.decoded = decode_for_prep(std::span<const std::uint8_t>(in.blob), count_tokens, &store);
  });
  std::vector<std::pair<DecodedGrain*, const core::Hash*>> ahead;
  ahead.reserve(incoming.size());
  for (std::size_t i = 0; i < incoming.size() && *incoming[i].decoded; ++i)
    ahead.emplace_back(&**incoming[i].decoded, &incoming[i].hash);
  KELNO_TRY_VOID(intern_ahead(store, ahead, false));
  return {};
}

// Grains [begin, end) prepared, in order, and appended to `preps`. A
// decode is used once: a second attempt decodes again.
Result<void> prepare_range(Kelno& store, std::span<IncomingBlob> incoming, std::size_t begin, std::size_t end,
                           std::vector<GrainPrep>& preps) {
  for (std::size_t i = begin; i < end; ++i) {
    IncomingBlob& in = incoming[i];
    Result<DecodedGrain> decoded = in.decoded ? std::move(*in.decoded) : decode_for_prep(in.blob, counts_tokens(store));
    in.decoded.reset();
    KELNO_TRY(auto prep, prep_from_decoded(store, std::move(decoded), in.blob, in.hash, false));
    preps.push_back(std::move(prep));
  }
  return {};
}

// The rows of grains [begin, end) but their heads. A run of records of one
// op whose clocks follow one another (what one batch of the source wrote)
// is inserted as one batch: its rows go several to a statement, as the
// source's write stored them. The texts and record bytes move into the
// rows: only the key, the address and the instant are read again, for the
// heads.
Result<void> insert_range(Db& db, std::span<const IncomingBlob> incoming, std::span<GrainPrep> preps,
                          std::size_t begin, std::size_t end, std::int64_t first_seq, std::int64_t first_op) {
  for (std::size_t i = begin; i < end;) {
    std::size_t run_end = i + 1;
    while (run_end < end && incoming[run_end].op == incoming[i].op &&
           follows(incoming[run_end - 1].hlc, incoming[run_end].hlc))
      ++run_end;
    const auto off = static_cast<std::int64_t>(i);
    KELNO_TRY_VOID(insert_consumed(db, preps.subspan(i, run_end - i), first_seq + off, first_op + off,
                                   incoming[i].hlc, kNoFreshTerms,
                                   InsertOptions{incoming[i].op, /*own_entity_rows=*/false}));
    i = run_end;
  }
  return {};
}

// A chunk of more grains than this is prepared a slice at a time, the next
// slice on a helper while this thread writes the one before, where
// preparing reads nothing of the database: on a memory file whose ids the
// handle gives out, with no embedder (embeddings are asked for the whole
// chunk at once).
constexpr std::size_t kGrainsPerSlice = 512;

std::size_t slice_size(Kelno& store, std::size_t n) {
  Db& db = store.db();
  const bool beside = n > kGrainsPerSlice && db.seeds_state_at_open() && shared_schema(db) == nullptr &&
                      !store.embedder();
  return beside ? kGrainsPerSlice : n;
}

core::Result<void> insert_blobs_once(Kelno& store, std::span<IncomingBlob> incoming,
                                     const std::function<void()>& beside) {
  DictionaryBatch dict(store);
  KELNO_TRY_VOID(decode(store, incoming));
  const std::size_t n = incoming.size();
  const std::size_t slice = slice_size(store, n);
  // Preparation reads nothing of the database, so it may run beside a
  // write: decode() left every name and token it needs in the caches.
  std::vector<GrainPrep> preps;
  // Room for every grain, so that preparing a slice never moves the ones
  // being written.
  preps.reserve(n);
  KELNO_TRY_VOID(prepare_range(store, incoming, 0, slice, preps));
  KELNO_TRY_VOID(fill_embeddings(store.embedder().get(), preps));
  std::int64_t top_hlc = incoming.front().hlc;
  for (const IncomingBlob& in : incoming) top_hlc = std::max(top_hlc, in.hlc);

  StoreCounters& c = store.counters();
  const StoreCounters before = c;
  const auto give_back_numbers = [&] {
    c.next_seq = before.next_seq;
    c.next_op_seq = before.next_op_seq;
    c.last_hlc = before.last_hlc;
  };
  std::int64_t first_seq = c.next_seq;
  std::int64_t first_op = c.next_op_seq;
  c.next_seq += static_cast<std::int64_t>(n);
  c.next_op_seq += static_cast<std::int64_t>(n);
  if (top_hlc > c.last_hlc) c.last_hlc = top_hlc;

  Db& db = store.db();
  KELNO_TRY_VOID(db.begin());
  auto range = db.reserve_write(n, n, 0, hlc_now(), top_hlc);
  if (!range) return std::unexpected(rollback_with(db, std::move(range).error()));
  if (*range) {
    first_seq = (*range)->first_seq;
    first_op = (*range)->first_op_seq;
  }
  // The next slice is prepared on a helper (run_aside gives it this
  // thread's scopes of the engine's namespaces and brings back what it
  // throws).
  Result<void> prepared;
  Result<void> written;
  std::size_t begin = 0;
  for (; begin + slice < n; begin += slice) {
    const std::size_t end = begin + slice;
    // The writer gets the grains prepared so far as a span made here,
    // before the helper starts: the helper appends to the vector while the
    // writer reads, and the room reserved above keeps these elements where
    // they are.
    const std::span<GrainPrep> ready(preps.data(), end);
    const std::function<void()> write = [&, ready] {
      written = insert_range(db, incoming, ready, begin, end, first_seq, first_op);
    };
    const std::function<void()> next = [&] {
      prepared = prepare_range(store, incoming, end, std::min(n, end + slice), preps);
    };
    run_aside(store, next, write);
    if (written && prepared) continue;
    // A grain that cannot be prepared is reported before a failed write,
    // as when the whole chunk was prepared first.
    for (std::size_t from = end + slice; prepared && from < n; from += slice)
      prepared = prepare_range(store, incoming, from, std::min(n, from + slice), preps);
    if (!prepared) {
      give_back_numbers();
      return std::unexpected(rollback_with(db, std::move(prepared).error()));
    }
    return std::unexpected(rollback_with(db, std::move(written).error()));
  }
  // The last slice, the dictionary rows its preparation made, every head
  // and the commit, while a helper runs what the caller asked beside.
  const std::function<void()> finish = [&] {
    written = insert_range(db, incoming, preps, begin, n, first_seq, first_op);
    if (written) written = dict.write();
    if (written) written = write_imported_heads(db, preps, first_seq, dict.fresh_terms_from());
    if (written) written = db.commit();
  };
  run_aside(store, beside, finish);
  // A failed COMMIT may leave the transaction open on some engines.
  if (!written) return std::unexpected(rollback_with(db, std::move(written).error()));
  dict.committed();
  const auto delta = fts_delta(preps);
  c.doc_count += delta.first;
  c.total_doc_len += delta.second;
  return {};
}

}  // namespace

core::Result<void> insert_blob(Kelno& store, Bytes blob, const core::Hash& hash, std::int64_t op, std::int64_t hlc) {
  std::vector<IncomingBlob> one;
  one.push_back(IncomingBlob{std::move(blob), hash, op, hlc, std::nullopt});
  return insert_blobs(store, std::move(one));
}

core::Result<void> insert_blobs(Kelno& store, std::vector<IncomingBlob> incoming,
                                const std::function<void()>* beside) {
  if (incoming.empty()) return {};
  KELNO_TRY_VOID(store.check_writable("import a bundle"));
  bool ran = beside == nullptr;
  const std::function<void()> once = [&] {
    if (ran) return;
    ran = true;
    (*beside)();
  };
  // The counter locks come first, the keys' heads after. A rerun keeps the
  // blobs, so each attempt copies them.
  return retrying_lost_deadlocks(store, [&] { return insert_blobs_once(store, incoming, once); });
}

}  // namespace kelno::store
