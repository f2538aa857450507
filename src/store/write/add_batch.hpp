#pragma once
// Every add ends in add_batch_inner. The write frame, in order:
//   serialize; skip grains already stored or repeated in the batch;
//   prepare (index view, dictionary ids, postings) and embed — all before
//   begin; reserve numbers (never handed out again, even if the write
//   fails); begin; reserve_write; insert every row; commit (rollback on any
//   failure in between, a failed commit included); only then advance the
//   text statistics and attest.
// So either every new grain of the batch is stored with all its rows, or
// none is.
#include <cstdint>
#include <functional>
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

// One address per input, in input order.
Result<std::vector<core::Hash>> add_batch_inner(Kelno& store, GrainBatch grains);
Result<core::Hash> add(Kelno& store, const core::AddableDyn& grain);

struct PreparedBatch {
  std::vector<GrainPrep> preps;
  Reservation reserved;
};
// Serialize, prepare (namespace checked), embed and reserve, for callers
// that run a transaction of their own. No stored-grain or duplicate check.
// Call it before that transaction begins: preparation commits its
// dictionary entries in a transaction of its own.
Result<PreparedBatch> prep_and_reserve(Kelno& store, GrainBatch grains);

// One embed_batch call for every prepared grain with text to embed; each
// vector is checked against the backend's width.
Result<void> fill_embeddings(EmbedBackend* embedder, std::vector<GrainPrep>& preps);

// Appends an op 2 row for `hash` with the given clock value (bundle import).
Result<void> log_op(Kelno& store, const core::Hash& hash, std::int64_t hlc);

// Stamps min_reader_version once, when the batch holds a kind that older
// readers cannot decode (a recommendation or a trigger).
Result<void> stamp_reader_version(Kelno& store, std::span<const GrainPrep> preps);

// Groups the dictionary and vocabulary inserts of preparation into one
// transaction of their own, opened on first use: on a memory file every
// autocommitted insert is a sync, which would make the write cost one sync
// per new term. The entries are committed even when preparation then fails
// (they are permanent either way); if that commit fails the caches are
// dropped, since they may name ids that were rolled back.
class DictionaryTxn {
 public:
  explicit DictionaryTxn(Kelno& store) : store_(store) {}
  DictionaryTxn(const DictionaryTxn&) = delete;
  DictionaryTxn& operator=(const DictionaryTxn&) = delete;
  ~DictionaryTxn();
  Result<void> open();
  // Commits; returns `outcome` unless the commit failed first.
  Result<void> close(Result<void> outcome = {});

 private:
  Kelno& store_;
  bool open_ = false;
};

// Rolls back (its own error dropped) and returns `err`.
KelnoError rollback_with(Db& db, KelnoError err);

// (address, namespace, created_at) of grains just committed.
struct WrittenGrain {
  core::Hash hash;
  std::string ns;
  std::int64_t created_at = 0;
};
// Attestation of written grains, installed by store governance. Called after
// a commit only when a signing key is installed.
using AttestWriter = std::function<Result<void>(Kelno&, std::span<const WrittenGrain>)>;
void install_attest_writer(AttestWriter writer);
Result<void> attest_written(Kelno& store, std::span<const WrittenGrain> written);

}  // namespace kelno::store
