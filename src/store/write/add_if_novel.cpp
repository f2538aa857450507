/*
 * Decides whether a grain says anything new and stores it only if it does, rerun as a whole when
 * it loses a deadlock. Novelty is tested twice: first by plain reads outside a transaction, then
 * again inside one, because another writer may store the same value in between. Preparation sits
 * between the two tests, since it must finish before begin. The text counters move only after a
 * commit that inserted the grain.
 */
#include "store/write/add_if_novel.hpp"

#include "core/record/grain_reader.hpp"
#include "store/clock.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/deadlock_retry.hpp"
#include "store/write/index_view.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {

namespace {


Result<std::pair<core::Hash, bool>> add_if_novel_once(Kelno& store, const core::AddableDyn& grain) {
  using Out = std::pair<core::Hash, bool>;
  KELNO_TRY(auto record, grain.serialize_dyn());
  // An identical record already stored is the no-op every add promises,
  // whether or not it is still the current value of its key.
  KELNO_TRY(bool stored, has_grain(store.db(), record.hash));
  if (stored) return Out{record.hash, false};
  KELNO_TRY(auto decoded, core::deserialize_blob(std::span<const std::uint8_t>(record.bytes)));
  const GrainView view = extract_view(decoded);
  if (view.subject && view.relation && view.object) {
    KELNO_TRY(auto ns, store.term_lookup(view.namespace_));
    KELNO_TRY(auto s, store.term_lookup(*view.subject));
    KELNO_TRY(auto p, store.term_lookup(*view.relation));
    KELNO_TRY(auto o, store.term_lookup(*view.object));
    // A term without an id cannot appear in a stored head, so one missing id settles that the
    // value is not held and the query is skipped.
    if (ns && s && p && o) {
      KELNO_TRY(auto found, head_hash_for_object(store.db(), *ns, *s, *p, *o));
      if (found) return Out{*found, false};
    }
  }

  const core::AddableDyn* one[] = {&grain};
  KELNO_TRY(auto prepared, prep_and_reserve(store, one));
  KELNO_TRY_VOID(stamp_reader_version(store, prepared.preps));
  const auto delta = fts_delta(prepared.preps);
  const GrainPrep& prep = prepared.preps.front();
  // These numbers are a fallback: a range returned by the second reserve_write replaces them. If
  // the value turns out to be held, they stay unused as a gap.
  Reservation r = prepared.reserved;

  Db& db = store.db();
  KELNO_TRY_VOID(db.begin());
  auto body = [&]() -> Result<std::optional<core::Hash>> {
    // Asks for no numbers (the first three counts are 0); it is here so that the counter locks are
    // taken before the key's rows are read.
    KELNO_TRY_VOID(db.reserve_write(0, 0, 0, hlc_now(), 0));
    KELNO_TRY_VOID(prepared.dictionary->write());
    if (prep.s && prep.p && prep.o) {
      KELNO_TRY(auto rows, db.query("SELECT hash FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND o=?4",
                                    {prep.ns_id, *prep.s, *prep.p, *prep.o}));
      if (!rows.empty()) {
        if (auto b = rows.front().blob(0)) {
          KELNO_TRY(auto h, core::Hash::try_from_bytes(std::span<const std::uint8_t>(*b)));
          // Finding the value is a success, so the transaction still commits and keeps the
          // dictionary rows written above.
          return std::optional<core::Hash>{h};
        }
      }
    }
    KELNO_TRY(auto range, db.reserve_write(1, 1, 1, hlc_now(), 0));
    if (range) r = {range->first_seq, range->first_op_seq, range->first_hlc};
    KELNO_TRY_VOID(insert_prepped(db, prepared.preps, r.first_seq, r.first_op, r.first_hlc));
    return std::optional<core::Hash>{};
  };
  auto done = body();
  if (!done) return std::unexpected(rollback_with(db, std::move(done).error()));
  if (auto c = db.commit(); !c) return std::unexpected(rollback_with(db, std::move(c).error()));
  prepared.dictionary->committed();
  if (*done) return Out{**done, false};
  store.counters().doc_count += delta.first;
  store.counters().total_doc_len += delta.second;
  return Out{prep.hash, true};
}

}  // namespace

Result<std::pair<core::Hash, bool>> add_dyn_if_novel(Kelno& store, const core::AddableDyn& grain) {
  KELNO_TRY_VOID(store.check_writable("add a grain"));
  // The counter locks come first, the key's rows after: a rerun after a
  // batch of the same key may find its value stored.
  return retrying_lost_deadlocks(store, [&] { return add_if_novel_once(store, grain); });
}

}  // namespace kelno::store
