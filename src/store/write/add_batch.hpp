#pragma once
// Every add ends in add_batch_inner. The write frame, in order:
//   serialize; skip grains already stored or repeated in the batch;
//   prepare (index view, dictionary ids, postings), add the attestations
//   of the new grains when an author key is installed, and embed — all
//   before begin; reserve numbers (never handed out again, even if the
//   write fails); begin; reserve_write; insert the new dictionary rows, then
//   every grain row; commit (rollback on any failure in between, a failed
//   commit included); only then advance the text statistics. A write
//   that fails still stores its dictionary rows (DictionaryBatch).
// So either every new grain of the batch is stored with all its rows, or
// none is. On a memory several processes write at once the transaction is
// laid out so that writers overlap (shared_batch_write.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/grain/grain.hpp"
#include "core/hash.hpp"
#include "store/db.hpp"
#include "store/write/grain_prep.hpp"

namespace kelno::store {

class Kelno;
class EmbedBackend;

struct Reservation {
  std::int64_t first_seq = 0;
  std::int64_t first_op = 0;
  std::int64_t first_hlc = 0;
};

using GrainBatch = std::span<const core::AddableDyn* const>;

// Takes n sequence numbers, op-log numbers and clock values from the
// handle's counters. Clock values strictly increase per handle: the first
// is now (ms × 65536) when that is past the last one handed out, else the
// last + 1.
Reservation reserve_numbers(Kelno& store, std::int64_t n);
// One clock value on its own (the supersede record).
std::int64_t next_hlc(Kelno& store);
// The first of n consecutive clock values taken the same way.
std::int64_t next_hlcs(Kelno& store, std::int64_t n);

// One address per input, in input order.
Result<std::vector<core::Hash>> add_batch_inner(Kelno& store, GrainBatch grains);
// The same, with `release_input` run on a helper thread while the commit
// waits for the disk, so that freeing what the caller built the grains from
// costs the write no time (on a memory several processes write, a batch of
// several slices runs it beside its second slice's preparation instead,
// once nothing can refuse the batch). It must free only what the write
// never reads (not the grains: a rerun reads them) and is run at most once;
// a write refused, or left with nothing to write, before then never runs it.
Result<std::vector<core::Hash>> add_batch_inner(Kelno& store, GrainBatch grains,
                                                const std::function<void()>& release_input);
Result<core::Hash> add(Kelno& store, const core::AddableDyn& grain);

class DictionaryBatch;

struct PreparedBatch {
  std::vector<GrainPrep> preps;
  Reservation reserved;
  // The dictionary rows preparation created. The caller writes them inside
  // its transaction (`write` after begin, `committed` after the commit);
  // otherwise they are stored on their own when the batch is dropped.
  std::unique_ptr<DictionaryBatch> dictionary;
};
// Whether a prepared batch carries the attestations of its grains.
enum class WithAttestations : bool { No, Yes };
// Serialize, prepare (namespace checked), embed and reserve, for callers
// that run a transaction of their own. No stored-grain or duplicate check.
// Call it before that transaction begins. With attestations and an author
// key installed, the attestation grains follow the batch's own in `preps`
// (and in the reservation), so they commit with the grains they attest.
Result<PreparedBatch> prep_and_reserve(Kelno& store, GrainBatch grains,
                                       WithAttestations attest = WithAttestations::No);

// Runs `body` inside a transaction of its own around a prepared batch, then
// settles it: the dictionary rows and the text statistics.
// The body runs after begin and before commit; any failure rolls back.
Result<void> commit_prepared(Kelno& store, PreparedBatch& prepared, const std::function<Result<void>()>& body);

// One embed_batch call for every prepared grain with text to embed; each
// vector is checked against the backend's width.
Result<void> fill_embeddings(EmbedBackend* embedder, std::vector<GrainPrep>& preps);

// Appends an op 2 row for `hash` with the given clock value (bundle import).
Result<void> log_op(Kelno& store, const core::Hash& hash, std::int64_t hlc);

// Stamps min_reader_version once, when the batch holds a kind that older
// readers cannot decode (a recommendation or a trigger).
Result<void> stamp_reader_version(Kelno& store, std::span<const GrainPrep> preps);

// Defers the dictionary and vocabulary rows that preparation creates, so
// that the write that prepared them stores them inside its own transaction:
// on a memory file every transaction is several syncs, and one per add (or
// one per new term) would dominate the cost of the write. The ids are handed
// out at once; only the rows wait (PendingDictionary).
//
// The entries are permanent even when the write then fails: a batch that
// ends before `committed` writes whatever is still pending in a transaction
// of its own. If that fails too, the entries leave the caches again (term
// ids are never handed out twice; the vocabulary's next id is read afresh).
//
// Only the outermost batch of a handle defers; one constructed while another
// is open does nothing.
class DictionaryBatch {
 public:
  explicit DictionaryBatch(Kelno& store);
  DictionaryBatch(const DictionaryBatch&) = delete;
  DictionaryBatch& operator=(const DictionaryBatch&) = delete;
  ~DictionaryBatch();
  // Inserts the pending rows; runs inside the caller's open transaction.
  Result<void> write();
  // Inserts the pending rows this batch has not written yet in the open
  // transaction: a caller storing several records one after another in one
  // transaction calls it before each. Not for a transaction run again after
  // a rollback (that one needs `write`, every row again).
  Result<void> write_new();
  // The caller's transaction, which ran `write`, has committed: those rows
  // are stored, and deferring ends.
  void committed();
  // Stops deferring and stores what is pending in a transaction of its own.
  Result<void> settle();
  // Stops deferring and drops what is pending, from the caches too.
  void forget_pending() noexcept;
  // The smallest term id this batch handed out, when it handed any out
  // itself: every id from there on is queued here, so no stored row names
  // it until `write`. kNoFreshTerms otherwise (not the owner, no new term,
  // or a backend that gives out the ids).
  std::int64_t fresh_terms_from() const;
  // The same bound for a write that gathers rows while it is still handing
  // out ids: the first id this batch could hand out, while it owns the
  // deferral. No grain names an id at or above it unless this batch handed
  // that id out, so the two bounds skip the same head deletes.
  std::int64_t fresh_terms_bound() const;

 private:
  Kelno& store_;
  bool owner_ = false;
  // The handle's next term id when this batch began deferring.
  std::int64_t first_term_id_ = 0;
  // Rows the last `write` covered.
  std::size_t written_terms_ = 0;
  std::size_t written_vocab_ = 0;
};

// Rolls back (its own error dropped) and returns `err`.
KelnoError rollback_with(Db& db, KelnoError err);

// (address, namespace, created_at) of grains a write stores.
struct WrittenGrain {
  core::Hash hash;
  std::string ns;
  std::int64_t created_at = 0;
};

}  // namespace kelno::store
