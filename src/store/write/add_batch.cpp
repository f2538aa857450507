#include "store/write/add_batch.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "store/clock.hpp"
#include "store/governance/attestations.hpp"
#include "store/kelno.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/text/tokenizer.hpp"
#include "store/write/batch_parallel.hpp"
#include "store/write/deadlock_retry.hpp"
#include "store/write/engine_write.hpp"
#include "store/write/insert_prepped.hpp"
#include "store/write/journal_commit_order.hpp"
#include "store/write/row_batch.hpp"
#include "store/write/shared_batch_write.hpp"
#include "store/write/stored_hashes.hpp"

namespace kelno::store {

namespace {

// Wire type codes above this belong to kinds older readers cannot decode.
constexpr std::uint8_t kLastOldReaderWireType = 11;

// One table's queued (id, text) rows, in order. Where the backend takes
// them as one run, the texts are lent to the run and come back to the
// queue afterwards, whatever the outcome: a write that fails stores them
// later on its own.
Result<void> write_entries(Db& db, const MultiInsert& insert,
                           std::vector<std::pair<std::int64_t, std::string>>& entries) {
  if (entries.size() >= kMinRunRows) {
    Params values;
    values.reserve(2 * entries.size());
    for (auto& [id, text] : entries) {
      values.emplace_back(id);
      values.emplace_back(std::move(text));
    }
    auto taken = db.insert_rows({insert.head(), insert.row(), 2, values, {}});
    for (std::size_t k = 0; k < entries.size(); ++k) {
      entries[k].second = std::move(std::get<std::string>(values[2 * k + 1]));
    }
    KELNO_TRY(bool ran, std::move(taken));
    if (ran) return {};
  }
  RowBatch rows(insert);
  for (const auto& [id, text] : entries) rows.add(id, text);
  std::vector<HotStatement> statements;
  rows.take(statements);
  return db.execute_hot_all(statements);
}

// The queued dictionary rows, in the order their ids were handed out. A
// colliding row ends the transaction (see insert_prepped.cpp for why not
// just the statement).
const MultiInsert& term_insert() {
  static const MultiInsert insert("INSERT OR ROLLBACK INTO terms(id, term) VALUES ", "(?,?)");
  return insert;
}

const MultiInsert& vocab_insert() {
  static const MultiInsert insert("INSERT OR ROLLBACK INTO fts_vocab(id, term) VALUES ", "(?,?)");
  return insert;
}

Result<void> write_pending(Db& db, PendingDictionary& pending) {
  KELNO_TRY_VOID(write_entries(db, term_insert(), pending.terms));
  return write_entries(db, vocab_insert(), pending.vocab);
}

// The queued rows from `from` on, lent out and given back like the whole
// queue is.
Result<void> write_entries_from(Db& db, const MultiInsert& insert,
                                std::vector<std::pair<std::int64_t, std::string>>& entries, std::size_t from) {
  if (from >= entries.size()) return {};
  if (from == 0) return write_entries(db, insert, entries);
  const auto start = entries.begin() + static_cast<std::ptrdiff_t>(from);
  std::vector<std::pair<std::int64_t, std::string>> tail(std::make_move_iterator(start),
                                                         std::make_move_iterator(entries.end()));
  auto written = write_entries(db, insert, tail);
  std::move(tail.begin(), tail.end(), start);
  return written;
}

void apply_range(Reservation& r, const std::optional<ReservedRange>& range) {
  if (!range) return;
  r.first_seq = range->first_seq;
  r.first_op = range->first_op_seq;
  r.first_hlc = range->first_hlc;
}

}  // namespace

Reservation reserve_numbers(Kelno& store, std::int64_t n) {
  StoreCounters& c = store.counters();
  Reservation r;
  r.first_seq = c.next_seq;
  c.next_seq += n;
  r.first_op = c.next_op_seq;
  c.next_op_seq += n;
  r.first_hlc = next_hlcs(store, n);
  return r;
}

std::int64_t next_hlcs(Kelno& store, std::int64_t n) {
  StoreCounters& c = store.counters();
  const std::int64_t now = hlc_now();
  const std::int64_t first = now > c.last_hlc ? now : c.last_hlc + 1;
  c.last_hlc = first + n - 1;
  return first;
}

std::int64_t next_hlc(Kelno& store) { return next_hlcs(store, 1); }

DictionaryBatch::DictionaryBatch(Kelno& store) : store_(store) {
  PendingDictionary& pending = store_.pending_dictionary();
  if (pending.deferring) return;
  pending.deferring = true;
  owner_ = true;
  first_term_id_ = store_.counters().next_term_id;
}

std::int64_t DictionaryBatch::fresh_terms_from() const {
  if (!owner_) return kNoFreshTerms;
  const PendingDictionary& pending = store_.pending_dictionary();
  if (!pending.deferring || pending.terms.empty() || pending.terms.back().first < first_term_id_) {
    return kNoFreshTerms;
  }
  return first_term_id_;
}

std::int64_t DictionaryBatch::fresh_terms_bound() const { return owner_ ? first_term_id_ : kNoFreshTerms; }

DictionaryBatch::~DictionaryBatch() {
  if (!owner_) return;
  // This may run while an exception unwinds (the process ran out of memory
  // under the store mutex), so it must not throw: what cannot be stored now
  // is forgotten, and the store's fault handling brings the handle back in
  // line with its file.
  try {
    (void)settle();
  } catch (...) {
    forget_pending();
  }
}

void DictionaryBatch::forget_pending() noexcept {
  PendingDictionary& pending = store_.pending_dictionary();
  pending.deferring = false;
  // The caches must not name rows that are not in the file.
  for (const auto& entry : pending.terms) store_.term_ids().erase(entry.second);
  for (const auto& entry : pending.vocab) store_.fts_vocab_ids().erase(entry.second);
  if (!pending.vocab.empty()) store_.vocab_state() = {};
  pending.terms.clear();
  pending.vocab.clear();
}

Result<void> DictionaryBatch::write() {
  if (!owner_) return {};
  PendingDictionary& pending = store_.pending_dictionary();
  written_terms_ = pending.terms.size();
  written_vocab_ = pending.vocab.size();
  return write_pending(store_.db(), pending);
}

Result<void> DictionaryBatch::write_new() {
  if (!owner_) return {};
  PendingDictionary& pending = store_.pending_dictionary();
  const std::size_t terms_from = written_terms_;
  const std::size_t vocab_from = written_vocab_;
  written_terms_ = pending.terms.size();
  written_vocab_ = pending.vocab.size();
  KELNO_TRY_VOID(write_entries_from(store_.db(), term_insert(), pending.terms, terms_from));
  return write_entries_from(store_.db(), vocab_insert(), pending.vocab, vocab_from);
}

void DictionaryBatch::committed() {
  if (!owner_) return;
  PendingDictionary& pending = store_.pending_dictionary();
  pending.terms.erase(pending.terms.begin(),
                      pending.terms.begin() + static_cast<std::ptrdiff_t>(written_terms_));
  pending.vocab.erase(pending.vocab.begin(),
                      pending.vocab.begin() + static_cast<std::ptrdiff_t>(written_vocab_));
  written_terms_ = 0;
  written_vocab_ = 0;
  // Whatever a write interns after its commit (an attestation, say) is its
  // own batch's business.
  pending.deferring = false;
  if (pending.terms.empty() && pending.vocab.empty()) owner_ = false;
}

Result<void> DictionaryBatch::settle() {
  if (!owner_) return {};
  owner_ = false;
  PendingDictionary& pending = store_.pending_dictionary();
  pending.deferring = false;
  if (pending.terms.empty() && pending.vocab.empty()) return {};
  Db& db = store_.db();
  auto stored = [&]() -> Result<void> {
    KELNO_TRY_VOID(db.begin());
    if (auto r = write_pending(db, pending); !r) return std::unexpected(rollback_with(db, std::move(r).error()));
    if (auto c = db.commit(); !c) return std::unexpected(rollback_with(db, std::move(c).error()));
    return {};
  }();
  if (!stored) {
    forget_pending();
    return stored;
  }
  pending.terms.clear();
  pending.vocab.clear();
  return stored;
}

KelnoError rollback_with(Db& db, KelnoError err) {
  (void)db.rollback();
  return err;
}

Result<void> fill_embeddings(EmbedBackend* embedder, std::vector<GrainPrep>& preps) {
  if (embedder == nullptr) return {};
  std::vector<std::size_t> which;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < preps.size(); ++i) {
    if (preps[i].embed_text) {
      which.push_back(i);
      texts.push_back(*preps[i].embed_text);
    }
  }
  if (texts.empty()) return {};
  KELNO_TRY(auto vectors, embedder->embed_batch(texts, false));
  if (vectors.size() != texts.size()) {
    return std::unexpected(core::KelnoError::validation(
        "embed backend returned " + std::to_string(vectors.size()) + " vectors for " +
        std::to_string(texts.size()) + " texts — a positional mismatch would attach each grain the wrong vector"));
  }
  const std::size_t dim = embedder->dim();
  for (std::size_t j = 0; j < vectors.size(); ++j) {
    if (vectors[j].size() != dim) {
      return std::unexpected(core::KelnoError::validation("embed backend returned " +
                                                          std::to_string(vectors[j].size()) +
                                                          " dims, expected " + std::to_string(dim)));
    }
    GrainPrep& g = preps[which[j]];
    g.embedding = std::move(vectors[j]);
    g.embed_text.reset();
  }
  return {};
}

Result<void> stamp_reader_version(Kelno& store, std::span<const GrainPrep> preps) {
  if (!store.reader_version_unstamped()) return {};
  for (const GrainPrep& g : preps) {
    if (g.blob.size() >= 3 && g.blob[2] > kLastOldReaderWireType) {
      KELNO_TRY_VOID(store.meta_put("min_reader_version", kModuleVersion));
      store.reader_version_unstamped() = false;
      return {};
    }
  }
  return {};
}

// Appends the prepared attestations of `preps` that are neither stored nor
// already in the batch.
Result<void> add_attestation_preps(Kelno& store, std::vector<GrainPrep>& preps, std::unordered_set<core::Hash>& seen) {
  std::vector<WrittenGrain> written;
  written.reserve(preps.size());
  for (const GrainPrep& g : preps) written.push_back({g.hash, g.ns, g.created_at});
  KELNO_TRY(auto records, attestation_records(store, written));
  std::vector<core::Hash> hashes;
  hashes.reserve(records.size());
  for (const auto& record : records) hashes.push_back(record.hash);
  KELNO_TRY(auto stored, stored_hashes(store.db(), hashes));
  const bool was = store.attesting();
  store.attesting() = true;
  auto added = [&]() -> Result<void> {
    for (core::GrainRecord& record : records) {
      if (stored.contains(record.hash) || !seen.insert(record.hash).second) continue;
      KELNO_TRY(auto prep, prep_from_blob(store, std::move(record.bytes), record.hash, true));
      preps.push_back(std::move(prep));
    }
    return {};
  }();
  store.attesting() = was;
  return added;
}

namespace {

// A batch on its way from the caller's grains to prepared ones. Every
// per-grain value sits at the grain's own index, so that the steps that
// run on the helper threads and the ones that run in order on this thread
// see the same values.
struct IncomingBatch {
  IncomingBatch(std::size_t n, std::function<void()>* release_input)
      : serialized(n), decoded(n), release_input(release_input) {
    out.reserve(n);
  }
  std::vector<std::optional<Result<core::GrainRecord>>> serialized;
  std::vector<std::optional<Result<DecodedGrain>>> decoded;
  // One address per input grain, in input order.
  std::vector<core::Hash> out;
  // Addresses met so far in this batch.
  std::unordered_set<core::Hash> seen;
  // Indexes of the records to prepare (new to the memory and to the batch),
  // in order.
  std::vector<std::size_t> to_prep;
  // Whether a look-up found one of the batch's grains stored: a batch that
  // meets none is most likely new to every other writer too, and its
  // transaction leaves the rare grain stored since to the grain rows' COPY
  // (LookUpAgain).
  bool met_stored = false;
  // The first serialization or lookup failure.
  std::optional<KelnoError> failed;
  // What the caller built the grains from, to be freed while the commit
  // waits (add_batch_inner); emptied once it has run.
  std::function<void()>* release_input;
};

// Serializing runs on the helper threads, each grain on its own.
void serialize_grains(Kelno& store, GrainBatch grains, IncomingBatch& in) {
  for_each_grain(store, grains.size(), [&](std::size_t i) { in.serialized[i] = grains[i]->serialize_dyn(); });
}

// The addresses are looked up a slice at a time (one statement per slice,
// not per grain; a server answers a larger slice in one statement as
// cheaply, and each statement there is a round trip). A failing
// serialization or lookup is kept to be reported once the grains before it
// are prepared, as a loop taking one slice at a time through serializing,
// looking up and preparing would report it; a failing preparation before it
// is reported instead.
std::size_t grains_per_lookup(Kelno& store) { return shared_schema(store.db()) != nullptr ? 4096 : 256; }

// One slice, [begin, end), looked up.
void look_up_slice(Kelno& store, IncomingBatch& in, std::size_t begin, std::size_t end) {
  std::vector<std::size_t> fresh;
  std::vector<core::Hash> fresh_hashes;
  fresh.reserve(end - begin);
  fresh_hashes.reserve(end - begin);
  std::optional<KelnoError> not_serialized;
  for (std::size_t i = begin; i < end; ++i) {
    const Result<core::GrainRecord>& record = *in.serialized[i];
    if (!record) {
      not_serialized = record.error();
      break;
    }
    in.out.push_back(record->hash);
    if (!in.seen.insert(record->hash).second) continue;
    fresh_hashes.push_back(record->hash);
    fresh.push_back(i);
  }
  auto stored = stored_hashes(store.db(), fresh_hashes);
  if (!stored) {
    in.failed = std::move(stored).error();
    return;
  }
  if (!stored->empty()) in.met_stored = true;
  for (std::size_t i : fresh) {
    if (!stored->contains((*in.serialized[i])->hash)) in.to_prep.push_back(i);
  }
  in.failed = std::move(not_serialized);
}

LookUpAgain look_up_again(const IncomingBatch& in) { return in.met_stored ? LookUpAgain::Yes : LookUpAgain::No; }

void look_up_stored(Kelno& store, IncomingBatch& in) {
  const std::size_t per_lookup = grains_per_lookup(store);
  const std::size_t n = in.serialized.size();
  for (std::size_t begin = 0; begin < n && !in.failed; begin += per_lookup) {
    look_up_slice(store, in, begin, std::min(n, begin + per_lookup));
  }
}

// The helpers decode every record that serialized while this thread looks
// the addresses up; the decode of a record that turns out to be stored, or
// repeated, or past a failure, is dropped. Neither side changes what the
// other reads: the lookups only read the records' addresses.
void decode_beside_lookups(Kelno& store, IncomingBatch& in) {
  const bool count_tokens = counts_tokens(store);
  const std::function<void()> look_up = [&] { look_up_stored(store, in); };
  for_each_grain(
      store, in.serialized.size(),
      [&](std::size_t i) {
        if (const Result<core::GrainRecord>& record = *in.serialized[i]) {
          in.decoded[i] = decode_for_prep(std::span<const std::uint8_t>(record->bytes), count_tokens, &store);
        }
      },
      &look_up);
}

// The dictionary ids of the grains to prepare from `from` on, interned in
// order. Only the grains preparation will reach: those before the first
// that fails to decode or would be refused; false from there on.
Result<bool> intern_new_terms(Kelno& store, IncomingBatch& in, std::size_t from = 0) {
  std::vector<std::pair<DecodedGrain*, const core::Hash*>> ahead;
  ahead.reserve(in.to_prep.size() - from);
  bool reaches_all = true;
  for (std::size_t k = from; k < in.to_prep.size(); ++k) {
    const std::size_t i = in.to_prep[k];
    if (!*in.decoded[i]) {
      reaches_all = false;
      break;
    }
    ahead.emplace_back(&**in.decoded[i], &(*in.serialized[i])->hash);
  }
  KELNO_TRY(std::size_t covered, intern_ahead(store, ahead, true));
  return reaches_all && covered == ahead.size();
}

// Grains looked up, and the names of the new ones interned, per turn of
// prepare_in_turn: a few lookup statements, and one for the names.
constexpr std::size_t kGrainsPerTurn = 512;

// On a memory whose dictionary ids the handle gives out, the helpers
// serialize and decode the grains while this thread takes them in turn, a
// few hundred at a time: it looks their addresses up and interns the names
// and tokens of the new ones. The interning fills the vocabulary cache, so
// the helpers decode without it (the tokens are looked up there by the
// interning instead), and nothing this thread changes is read by them. The
// outcome is that of serialize_grains, decode_beside_lookups and
// intern_new_terms one after another: each step sees the grains in the
// same order, and stops where it stopped.
Result<void> prepare_in_turn(Kelno& store, GrainBatch grains, IncomingBatch& in) {
  const bool count_tokens = counts_tokens(store);
  const std::size_t per_lookup = grains_per_lookup(store);
  bool interning = true;
  std::optional<KelnoError> intern_failed;
  for_each_grain_in_turn(
      store, grains.size(), kGrainsPerTurn,
      [&](std::size_t i) {
        in.serialized[i] = grains[i]->serialize_dyn();
        if (const Result<core::GrainRecord>& record = *in.serialized[i]) {
          in.decoded[i] = decode_for_prep(std::span<const std::uint8_t>(record->bytes), count_tokens);
        }
      },
      [&](std::size_t begin, std::size_t end) {
        if (intern_failed) return;
        const std::size_t first_new = in.to_prep.size();
        for (std::size_t at = begin; at < end && !in.failed; at += per_lookup) {
          look_up_slice(store, in, at, std::min(end, at + per_lookup));
        }
        if (!interning) return;
        auto interned = intern_new_terms(store, in, first_new);
        if (!interned) {
          intern_failed = std::move(interned).error();
        } else {
          interning = *interned;
        }
      });
  if (intern_failed) return std::unexpected(std::move(*intern_failed));
  return {};
}

// Grains [begin, end) of those to prepare, prepared in order and appended
// to `preps`.
Result<void> prepare_range(Kelno& store, IncomingBatch& in, std::size_t begin, std::size_t end,
                           std::vector<GrainPrep>& preps) {
  for (std::size_t k = begin; k < end; ++k) {
    const std::size_t i = in.to_prep[k];
    core::GrainRecord& record = **in.serialized[i];
    KELNO_TRY(auto prep,
              prep_from_decoded(store, std::move(*in.decoded[i]), std::move(record.bytes), record.hash, true));
    preps.push_back(std::move(prep));
  }
  return {};
}

// Counts the tokens of the grains to prepare [begin, end) whose decode left
// them uncounted (prepare_first_slice_in_turn decodes without them), as the
// decode would have counted them; on the helpers when `spread`.
void count_tokens_of(Kelno& store, IncomingBatch& in, std::size_t begin, std::size_t end, bool spread) {
  if (!counts_tokens(store) || begin >= end) return;
  const std::function<void(std::size_t)> count = [&](std::size_t k) {
    std::optional<Result<DecodedGrain>>& decoded = in.decoded[in.to_prep[begin + k]];
    if (!decoded || !*decoded) return;
    DecodedGrain& grain = **decoded;
    if (grain.text && !grain.freqs) grain.freqs = token_freqs(*grain.text);
  };
  if (spread) {
    for_each_grain(store, end - begin, count);
  } else {
    for (std::size_t k = 0; k < end - begin; ++k) count(k);
  }
}

// Interning ids and every other step that touches the handle run here, in
// grain order.
Result<std::vector<GrainPrep>> prepare_new_grains(Kelno& store, IncomingBatch& in) {
  std::vector<GrainPrep> preps;
  preps.reserve(in.to_prep.size());
  KELNO_TRY_VOID(prepare_range(store, in, 0, in.to_prep.size(), preps));
  if (in.failed) return std::unexpected(std::move(*in.failed));
  return preps;
}

// Attestations (with an author key installed) and embeddings, then the
// numbers and the reader-version stamp; all before the transaction.
Result<Reservation> complete_before_write(Kelno& store, std::vector<GrainPrep>& preps, IncomingBatch& in) {
  // The attestations of the new grains are stored in the same transaction:
  // a write never commits grains and then fails on their attestations.
  if (store.signer() && !store.attesting()) KELNO_TRY_VOID(add_attestation_preps(store, preps, in.seen));
  KELNO_TRY_VOID(fill_embeddings(store.embedder().get(), preps));
  Reservation r = reserve_numbers(store, static_cast<std::int64_t>(preps.size()));
  KELNO_TRY_VOID(stamp_reader_version(store, preps));
  return r;
}

// Begins the transaction and takes the backend's numbers. Another process
// may have stored some of the grains since they were looked up; under the
// counter locks no other writer can, so on such a backend they are looked
// up again here and dropped, and each grain is stored once. False when
// none is left: the transaction is then committed already.
Result<bool> begin_write(Kelno& store, std::vector<GrainPrep>& preps, Reservation& r, DictionaryBatch& dict) {
  Db& db = store.db();
  const auto n = static_cast<std::uint64_t>(preps.size());
  KELNO_TRY_VOID(db.begin());
  auto range = db.reserve_write(n, n, n, hlc_now(), 0);
  if (!range) return std::unexpected(rollback_with(db, std::move(range).error()));
  if (!db.seeds_state_at_open()) {
    std::vector<core::Hash> hashes;
    hashes.reserve(preps.size());
    for (const GrainPrep& g : preps) hashes.push_back(g.hash);
    auto stored = stored_hashes(db, hashes);
    if (!stored) return std::unexpected(rollback_with(db, std::move(stored).error()));
    if (!stored->empty()) {
      std::erase_if(preps, [&](const GrainPrep& g) { return stored->contains(g.hash); });
      if (preps.empty()) {
        if (auto c = db.commit(); !c) return std::unexpected(rollback_with(db, std::move(c).error()));
        dict.committed();
        return false;
      }
    }
  }
  apply_range(r, *range);
  return true;
}

// The dictionary rows, then every grain's rows; rolls back on failure.
Result<void> insert_batch_rows(Db& db, std::vector<GrainPrep>& preps, const Reservation& r, DictionaryBatch& dict) {
  if (auto w = dict.write(); !w) return std::unexpected(rollback_with(db, std::move(w).error()));
  if (auto ins = insert_consumed(db, preps, r.first_seq, r.first_op, r.first_hlc, dict.fresh_terms_from()); !ins) {
    return std::unexpected(rollback_with(db, std::move(ins).error()));
  }
  return {};
}

// Begins the transaction and writes every row of the batch, on a memory
// that several processes write at once without holding its write lock for
// the bulk (shared_batch_write.hpp). False when no grain is left to write:
// the transaction is then committed already.
Result<bool> write_batch_rows(Kelno& store, std::vector<GrainPrep>& preps, Reservation& r, DictionaryBatch& dict,
                              LookUpAgain again) {
  Db& db = store.db();
  SharedSchemaDb* shared = shared_schema(db);
  if (shared != nullptr && !journals_a_run(preps)) {
    KELNO_TRY(auto first_seq, shared->reserve_seqs_apart(preps.size()));
    if (first_seq) return write_shared_batch(db, *shared, preps, *first_seq, dict, again);
  }
  KELNO_TRY(bool writing, begin_write(store, preps, r, dict));
  if (!writing) return false;
  KELNO_TRY_VOID(insert_batch_rows(db, preps, r, dict));
  return true;
}

// Frees what the grains were prepared from: the records and their decoded
// forms (the grains took their contents), and the addresses met.
void release_sources(IncomingBatch& in) {
  std::vector<std::optional<Result<DecodedGrain>>>().swap(in.decoded);
  std::vector<std::optional<Result<core::GrainRecord>>>().swap(in.serialized);
  std::unordered_set<core::Hash>().swap(in.seen);
}

// What the rows were made from is freed on a helper while the commit waits
// for the disk.
Result<void> commit_releasing(Kelno& store, std::vector<GrainPrep>& preps, IncomingBatch& in, DictionaryBatch& dict) {
  Db& db = store.db();
  Result<void> c;
  const std::function<void()> commit = [&] { c = db.commit(); };
  const std::function<void()> release = [&] {
    if (in.release_input != nullptr && *in.release_input) std::exchange(*in.release_input, {})();
    std::vector<GrainPrep>().swap(preps);
    release_sources(in);
  };
  run_aside(store, release, commit);
  // A failed COMMIT may leave the transaction open on some engines; end it
  // so that no half-visible write lingers on the connection.
  if (!c) return std::unexpected(rollback_with(db, std::move(c).error()));
  dict.committed();
  return {};
}

// A batch of more grains than this is prepared and written a slice at a
// time, the next slice prepared on a helper while this thread writes the
// one before; the same as the insert's own flush size, so the statements
// run are those of the whole batch written at once.
constexpr std::size_t kGrainsPerSlice = 512;

// A batch that needs nothing of every grain before its first row: no
// attestations, embeddings or reader-version stamp, and no failed
// serialization or lookup waiting to be reported.
bool prepares_ahead(Kelno& store, const IncomingBatch& in) {
  if (in.failed || in.to_prep.size() <= kGrainsPerSlice) return false;
  if ((store.signer() && !store.attesting()) || store.embedder()) return false;
  if (store.reader_version_unstamped()) {
    for (std::size_t i : in.to_prep) {
      const Bytes& blob = (*in.serialized[i])->bytes;
      if (blob.size() >= 3 && blob[2] > kLastOldReaderWireType) return false;
    }
  }
  return true;
}

// Preparing ahead of the write suits a memory file whose numbers and ids
// the handle gives out.
bool writes_in_slices(Kelno& store, const IncomingBatch& in) {
  Db& db = store.db();
  if (!db.seeds_state_at_open() || shared_schema(db) != nullptr) return false;
  return prepares_ahead(store, in);
}

// The grains of one slice prepared, in order, and their rows gathered.
// Touches the handle's dictionaries but never its database, so it runs
// beside a write of the slice before.
Result<SliceRows> prepare_slice(Kelno& store, IncomingBatch& in, std::vector<GrainPrep>& preps,
                                SlicedInsert& rows, std::size_t begin) {
  const std::size_t end = std::min(in.to_prep.size(), begin + kGrainsPerSlice);
  // `preps` holds room for every grain, so this never moves the ones the
  // other thread's rows were gathered from.
  KELNO_TRY_VOID(prepare_range(store, in, begin, end, preps));
  return rows.gather(std::span<GrainPrep>(preps).subspan(begin, end - begin));
}

// The whole batch in one transaction, as add_batch_once writes it, with
// preparation overlapping the writes. Nothing that is reported differs: a
// grain that fails to prepare rolls the transaction back and is reported
// (every grain before it prepared, as a batch prepared whole would), the
// batch's numbers are handed back, and a failed write is reported only once
// every grain has prepared.
Result<void> write_in_slices(Kelno& store, IncomingBatch& in, DictionaryBatch& dict) {
  Db& db = store.db();
  // Preparation reads nothing of the database: intern_new_terms left every
  // name and token the batch's grains need in the handle's caches.
  const std::size_t n = in.to_prep.size();
  const StoreCounters before = store.counters();
  auto give_back_numbers = [&] {
    StoreCounters& c = store.counters();
    c.next_seq = before.next_seq;
    c.next_op_seq = before.next_op_seq;
    c.last_hlc = before.last_hlc;
  };
  Reservation r = reserve_numbers(store, static_cast<std::int64_t>(n));
  if (auto b = db.begin(); !b) {
    give_back_numbers();
    return std::unexpected(std::move(b).error());
  }
  // The dictionary rows first, while the index pages their look-ups just
  // read are still in the page cache: in a memory much larger than the
  // cache, the slices' rows would push them out and each insert would read
  // its page again.
  if (auto w = dict.write(); !w) {
    give_back_numbers();
    return std::unexpected(rollback_with(db, std::move(w).error()));
  }
  std::vector<GrainPrep> preps;
  preps.reserve(n);
  SlicedInsert rows(r.first_seq, r.first_op, r.first_hlc, dict.fresh_terms_bound());
  Result<SliceRows> next = prepare_slice(store, in, preps, rows, 0);
  Result<void> written;
  for (std::size_t begin = 0; next;) {
    SliceRows current = std::move(*next);
    const std::size_t following = begin + kGrainsPerSlice;
    const std::function<void()> write = [&] { written = current.write(db); };
    if (following >= n) {
      write();
      break;
    }
    const std::function<void()> prepare = [&] { next = prepare_slice(store, in, preps, rows, following); };
    run_aside(store, prepare, write);
    begin = following;
    if (written) continue;
    // Nothing more is written, but every grain still prepares, so that a
    // grain that cannot is reported as it would be before any write.
    while (next && (begin += kGrainsPerSlice) < n) next = prepare_slice(store, in, preps, rows, begin);
    break;
  }
  if (!next) {
    give_back_numbers();
    return std::unexpected(rollback_with(db, std::move(next).error()));
  }
  if (!written) return std::unexpected(rollback_with(db, std::move(written).error()));
  if (auto w = dict.write_new(); !w) return std::unexpected(rollback_with(db, std::move(w).error()));
  if (auto f = SlicedInsert::finish(db, preps); !f) return std::unexpected(rollback_with(db, std::move(f).error()));
  const auto delta = fts_delta(preps);
  KELNO_TRY_VOID(commit_releasing(store, preps, in, dict));
  store.counters().doc_count += delta.first;
  store.counters().total_doc_len += delta.second;
  return {};
}

// Where the server hands out dictionary ids, each slice's ids cost a few
// statements of their own, whose share shrinks as slices grow: the first
// slice is small, so that the transaction's rows start early, and each next
// one twice the one before, up to this.
constexpr std::size_t kMaxSharedSlice = 4096;

// On a memory several processes write, where the server hands out the
// dictionary ids: the ids of slice k+1 are asked for, on a second pooled
// connection taken with the transaction's, while the transaction's
// connection takes the rows of slice k. Only for a batch no grain of which is refused: a refusal found in a
// later slice would otherwise come after sequence numbers were taken for
// the batch, and those are not handed back.
SharedSchemaDb* writes_shared_in_slices(Kelno& store, const IncomingBatch& in) {
  SharedSchemaDb* shared = shared_schema(store.db());
  if (shared == nullptr || store.db().seeds_state_at_open() || !shared->works_apart()) return nullptr;
  if (!prepares_ahead(store, in)) return nullptr;
  for (std::size_t i : in.to_prep) {
    const Result<DecodedGrain>& decoded = *in.decoded[i];
    if (!decoded || !check_grain_namespace(store, decoded->view) || !check_machinery(*decoded) ||
        !check_engine_namespace(store, decoded->view.namespace_))
      return nullptr;
    // A run's records take their numbers in their transaction (see
    // journal_commit_order.hpp).
    if (decoded->view.run_id && MachineryWrite::open()) return nullptr;
  }
  return shared;
}

// Counts the tokens of grains [begin, end) of the batch's grains to
// prepare and interns their dictionary ids.
Result<void> intern_shared_slice(Kelno& store, IncomingBatch& in, std::size_t begin, std::size_t end) {
  // Beside the server's work on the slice before (a helper may be freeing
  // the caller's input meanwhile), so on this thread.
  count_tokens_of(store, in, begin, end, false);
  std::vector<std::pair<DecodedGrain*, const core::Hash*>> ahead;
  ahead.reserve(end - begin);
  for (std::size_t k = begin; k < end; ++k) {
    const std::size_t i = in.to_prep[k];
    ahead.emplace_back(&**in.decoded[i], &(*in.serialized[i])->hash);
  }
  KELNO_TRY_VOID(intern_ahead(store, ahead, true));
  return {};
}

// intern_shared_slice, then the grains prepared, in order, into `slice`.
Result<void> prepare_shared_slice(Kelno& store, IncomingBatch& in, std::size_t begin, std::size_t end,
                                  std::vector<GrainPrep>& slice) {
  KELNO_TRY_VOID(intern_shared_slice(store, in, begin, end));
  slice.reserve(end - begin);
  return prepare_range(store, in, begin, end, slice);
}

// prepare_shared_slice beside the transaction, telling `ready` of each
// kGrainsPerSlice grains as they are prepared, so that their own rows go to
// the server while the rest are prepared. Off the transaction, as the first
// slice was prepared: an id asked for here is stored whatever becomes of
// the write; `ready` queues rows, so runs on it.
Result<void> prepare_shared_slice_in_parts(Kelno& store, SharedSchemaDb& shared, IncomingBatch& in,
                                           std::size_t begin, std::size_t end, std::vector<GrainPrep>& slice,
                                           const SlicePrepared& ready) {
  KELNO_TRY_VOID(shared.apart([&] { return intern_shared_slice(store, in, begin, end); }));
  slice.reserve(end - begin);
  for (std::size_t from = begin; from < end; from += kGrainsPerSlice) {
    const std::size_t to = std::min(end, from + kGrainsPerSlice);
    KELNO_TRY_VOID(shared.apart([&] { return prepare_range(store, in, from, to, slice); }));
    ready(slice);
  }
  return {};
}

// Runs `work` here while a helper frees what the caller built the grains
// from, when that has not run yet. On a memory several processes write the
// server takes the slices' rows while this thread only prepares the next
// slice, and its commit waits for little: freed beside the commit, the
// caller's input (tens of milliseconds for some thousands of grains) would
// hold the call up with the server idle. Nothing can refuse the batch by
// then, and neither the write nor a rerun reads that input.
void release_beside(Kelno& store, IncomingBatch& in, const std::function<void()>& work) {
  if (in.release_input == nullptr || !*in.release_input) {
    work();
    return;
  }
  const std::function<void()> release = std::exchange(*in.release_input, {});
  run_aside(store, release, work);
}

// The whole batch in one transaction, as add_batch_once writes it on such a
// memory, with the dictionary ids and preparation of each slice after the
// first overlapping the writes of the one before. The first slice is
// prepared before the transaction, as the whole batch was.
Result<void> write_shared_in_slices(Kelno& store, SharedSchemaDb& shared, IncomingBatch& in, DictionaryBatch& dict) {
  Db& db = store.db();
  const std::size_t n = in.to_prep.size();
  std::vector<GrainPrep> first;
  KELNO_TRY_VOID(prepare_shared_slice(store, in, 0, std::min(n, kGrainsPerSlice), first));
  Reservation r = reserve_numbers(store, static_cast<std::int64_t>(n));
  KELNO_TRY(auto first_seq, shared.reserve_seqs_apart(n));
  std::vector<core::Hash> hashes;
  hashes.reserve(n);
  for (std::size_t i : in.to_prep) hashes.push_back((*in.serialized[i])->hash);
  std::size_t begin = 0;
  std::size_t slice_size = kGrainsPerSlice;
  std::pair<std::int64_t, std::int64_t> delta{0, 0};
  const NextSlice next = [&](std::vector<GrainPrep>& slice, const SlicePrepared& ready) -> Result<bool> {
    if (begin >= n) {
      // Every grain is prepared: what they were made from goes now, while
      // the server still takes the last slices' rows, not after the commit.
      release_sources(in);
      return false;
    }
    const std::size_t end = std::min(n, begin + slice_size);
    slice_size = std::min(2 * slice_size, kMaxSharedSlice);
    if (begin == 0) {
      slice = std::move(first);
    } else {
      Result<void> prepared;
      const std::function<void()> prepare = [&] {
        prepared = prepare_shared_slice_in_parts(store, shared, in, begin, end, slice, ready);
      };
      release_beside(store, in, prepare);
      KELNO_TRY_VOID(std::move(prepared));
    }
    const auto counted = fts_delta(slice);
    delta.first += counted.first;
    delta.second += counted.second;
    begin = end;
    return true;
  };
  std::vector<GrainPrep> preps;
  preps.reserve(n);
  if (!first_seq) {
    // No seq counter apart: the batch goes whole, as on any other backend.
    const SlicePrepared rows_later = [](std::span<const GrainPrep>) {};
    for (bool more = true; more;) {
      KELNO_TRY(more, next(preps, rows_later));
    }
    KELNO_TRY(bool writing, begin_write(store, preps, r, dict));
    if (!writing) return {};
    KELNO_TRY_VOID(insert_batch_rows(db, preps, r, dict));
  } else {
    KELNO_TRY(bool writing,
              write_shared_slices(db, shared, hashes, *first_seq, dict, next, preps, true, look_up_again(in)));
    if (!writing) return {};
  }
  KELNO_TRY_VOID(commit_releasing(store, preps, in, dict));
  store.counters().doc_count += delta.first;
  store.counters().total_doc_len += delta.second;
  return {};
}

// Whether the addresses and the first slice's dictionary ids of a batch are
// asked for while its records are serialized and decoded
// (prepare_first_slice_in_turn): on a memory several processes write,
// where the server hands the ids out and a batch of more than a slice may
// go in slices, with helpers to serialize and decode beside this thread.
bool interns_while_decoding(Kelno& store, const IncomingBatch& in) {
  SharedSchemaDb* shared = shared_schema(store.db());
  if (shared == nullptr || store.db().seeds_state_at_open() || !shared->works_apart()) return false;
  if ((store.signer() && !store.attesting()) || store.embedder()) return false;
  return in.serialized.size() > kGrainsPerSlice && splits_grains(store, in.serialized.size());
}

// The ids of the first slice of the grains to prepare, as
// write_shared_in_slices cuts it, once their records are decoded and their
// addresses looked up. Stops at a grain that did not decode or would be
// refused, after the grains before it, as intern_new_terms and
// intern_ahead stop: whichever way the batch then goes, the ids asked for
// here are those it would ask for itself, in the same order, and it finds
// them cached. A failure is left for the batch's own step, which asks again
// and reports it. Only the first slice: the later ones are asked for beside
// the writes, as they are prepared.
void intern_first_slice(Kelno& store, IncomingBatch& in) {
  const std::size_t end = std::min(in.to_prep.size(), kGrainsPerSlice);
  std::vector<std::pair<DecodedGrain*, const core::Hash*>> ahead;
  ahead.reserve(end);
  for (std::size_t k = 0; k < end; ++k) {
    const std::size_t i = in.to_prep[k];
    Result<DecodedGrain>& grain = *in.decoded[i];
    if (!grain || !check_grain_namespace(store, grain->view) || !check_machinery(*grain) ||
        !check_engine_namespace(store, grain->view.namespace_))
      break;
    ahead.emplace_back(&*grain, &(*in.serialized[i])->hash);
  }
  (void)intern_ahead(store, ahead, true);
}

// The helpers serialize and decode the grains while this thread takes them
// in turn: it looks up the addresses of each few hundred as soon as they
// are serialized and, once the first slice of grains to prepare is known,
// asks for that slice's dictionary ids (intern_first_slice). The server
// then works on the look-ups and the ids while the later grains are still
// being serialized and decoded, where it would otherwise wait for every
// grain before the batch's first rows. Past the first slice the addresses
// go a lookup's worth at a time. The helpers decode without counting
// tokens: only the first slice's are needed before the batch's first rows,
// and they are counted here; every later slice counts its own as it is
// prepared, beside the server's work on the slice before
// (count_tokens_of). The outcome is that of serialize_grains,
// look_up_stored and intern_first_slice one after another: each step sees
// the grains in the same order, and stops where it stopped.
void prepare_first_slice_in_turn(Kelno& store, GrainBatch grains, IncomingBatch& in) {
  const std::size_t per_lookup = grains_per_lookup(store);
  const std::size_t n = grains.size();
  std::size_t looked_up = 0;
  bool first_interned = false;
  for_each_grain_in_turn(
      store, n, kGrainsPerTurn,
      [&](std::size_t i) {
        in.serialized[i] = grains[i]->serialize_dyn();
        if (const Result<core::GrainRecord>& record = *in.serialized[i]) {
          in.decoded[i] = decode_for_prep(std::span<const std::uint8_t>(record->bytes), false);
        }
      },
      [&](std::size_t, std::size_t end) {
        if (in.failed) return;
        if (first_interned && end - looked_up < per_lookup && end < n) return;
        look_up_slice(store, in, looked_up, end);
        looked_up = end;
        if (!first_interned && (in.failed || end == n || in.to_prep.size() >= kGrainsPerSlice)) {
          count_tokens_of(store, in, 0, std::min(in.to_prep.size(), kGrainsPerSlice), false);
          intern_first_slice(store, in);
          first_interned = true;
        }
      });
}

Result<std::vector<core::Hash>> add_batch_once(Kelno& store, GrainBatch grains, std::function<void()>* release_input) {
  IncomingBatch in(grains.size(), release_input);
  // Every early return leaves the dictionary rows preparation created to
  // `dict`, which stores them on its own.
  DictionaryBatch dict(store);
  if (store.db().seeds_state_at_open()) {
    KELNO_TRY_VOID(prepare_in_turn(store, grains, in));
  } else {
    const bool in_turn = interns_while_decoding(store, in);
    if (in_turn) {
      prepare_first_slice_in_turn(store, grains, in);
    } else {
      serialize_grains(store, grains, in);
      decode_beside_lookups(store, in);
    }
    if (SharedSchemaDb* shared = writes_shared_in_slices(store, in)) {
      KELNO_TRY_VOID(write_shared_in_slices(store, *shared, in, dict));
      return std::move(in.out);
    }
    // Written whole after all: every grain's tokens, before their ids are
    // asked for.
    if (in_turn) count_tokens_of(store, in, 0, in.to_prep.size(), true);
    KELNO_TRY_VOID(intern_new_terms(store, in));
  }
  if (writes_in_slices(store, in)) {
    KELNO_TRY_VOID(write_in_slices(store, in, dict));
    return std::move(in.out);
  }
  KELNO_TRY(auto preps, prepare_new_grains(store, in));
  if (preps.empty()) return std::move(in.out);
  KELNO_TRY(Reservation r, complete_before_write(store, preps, in));
  const auto delta = fts_delta(preps);
  KELNO_TRY(bool writing, write_batch_rows(store, preps, r, dict, look_up_again(in)));
  if (!writing) return std::move(in.out);
  KELNO_TRY_VOID(commit_releasing(store, preps, in, dict));
  store.counters().doc_count += delta.first;
  store.counters().total_doc_len += delta.second;
  return std::move(in.out);
}

}  // namespace

Result<std::vector<core::Hash>> add_batch_inner(Kelno& store, GrainBatch grains) {
  return add_batch_inner(store, grains, {});
}

Result<std::vector<core::Hash>> add_batch_inner(Kelno& store, GrainBatch grains,
                                                const std::function<void()>& release_input) {
  KELNO_TRY_VOID(store.check_writable("add a grain"));
  // Taken by the first commit that runs it; a rerun after that attempt
  // finds it empty.
  std::function<void()> release = release_input;
  // A rerun finds the grains the other writer committed stored.
  return retrying_lost_deadlocks(store, [&] { return add_batch_once(store, grains, &release); });
}

Result<core::Hash> add(Kelno& store, const core::AddableDyn& grain) {
  const core::AddableDyn* one[] = {&grain};
  KELNO_TRY(auto hashes, add_batch_inner(store, one));
  return hashes.front();
}

Result<PreparedBatch> prep_and_reserve(Kelno& store, GrainBatch grains, WithAttestations attest) {
  PreparedBatch out;
  out.preps.reserve(grains.size());
  out.dictionary = std::make_unique<DictionaryBatch>(store);
  std::unordered_set<core::Hash> seen;
  for (const core::AddableDyn* grain : grains) {
    KELNO_TRY(auto record, grain->serialize_dyn());
    seen.insert(record.hash);
    KELNO_TRY(auto prep, prep_from_blob(store, std::move(record.bytes), record.hash, true));
    out.preps.push_back(std::move(prep));
  }
  if (attest == WithAttestations::Yes && store.signer() && !store.attesting()) {
    KELNO_TRY_VOID(add_attestation_preps(store, out.preps, seen));
  }
  KELNO_TRY_VOID(fill_embeddings(store.embedder().get(), out.preps));
  out.reserved = reserve_numbers(store, static_cast<std::int64_t>(out.preps.size()));
  return out;
}

Result<void> commit_prepared(Kelno& store, PreparedBatch& prepared, const std::function<Result<void>()>& body) {
  Db& db = store.db();
  KELNO_TRY_VOID(db.begin());
  if (auto done = body(); !done) return std::unexpected(rollback_with(db, std::move(done).error()));
  if (auto c = db.commit(); !c) return std::unexpected(rollback_with(db, std::move(c).error()));
  prepared.dictionary->committed();
  const auto delta = fts_delta(prepared.preps);
  store.counters().doc_count += delta.first;
  store.counters().total_doc_len += delta.second;
  return {};
}

Result<void> log_op(Kelno& store, const core::Hash& hash, std::int64_t hlc) {
  Db& db = store.db();
  KELNO_TRY(auto rows, db.query("SELECT ns FROM grains WHERE hash = ?1", {hash_param(hash)}));
  SqlValue ns{nullptr};
  if (!rows.empty()) {
    if (auto id = rows.front().integer(0)) ns = *id;
  }
  std::int64_t op_seq = store.counters().next_op_seq++;
  KELNO_TRY_VOID(db.begin());
  auto range = db.reserve_write(0, 1, 0, hlc_now(), hlc);
  if (!range) return std::unexpected(rollback_with(db, std::move(range).error()));
  if (*range) op_seq = (*range)->first_op_seq;
  auto ins = db.execute("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                        {op_seq, hlc, kOpSupersede, hash_param(hash), ns});
  if (!ins) return std::unexpected(rollback_with(db, std::move(ins).error()));
  if (auto c = db.commit(); !c) return std::unexpected(rollback_with(db, std::move(c).error()));
  return {};
}

}  // namespace kelno::store
