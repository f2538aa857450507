/*
 * Closes a fork by writing one fact that succeeds every current head of its subject and relation.
 * The heads are read first and recorded in the fact as its parents; then the fact is prepared, and
 * a single commit body inserts it, retires the heads and logs the supersede.
 */
#include "store/write/merge_heads.hpp"

#include "core/text/fill.hpp"
#include "store/clock.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/insert_prepped.hpp"
#include "store/write/supersede.hpp"

namespace kelno::store {

Result<core::Hash> merge_heads(Kelno& store, core::Fact fact) {
  if (store.read_only()) return std::unexpected(read_only_error("merge heads"));
  const std::string ns = fact.common().namespace_.value_or("shared");
  KELNO_TRY(auto heads_now, heads(store, ns, fact.subject, fact.relation));
  if (heads_now.size() < 2) {
    return std::unexpected(KelnoError::validation(core::fill(
        "merge_heads needs an open fork; {} head(s) present", {core::num_u(heads_now.size())})));
  }
  nlohmann::json parents = nlohmann::json::array();
  for (const auto& head : heads_now) parents.push_back(head.first.to_hex());
  // derived_from has room for one hash and takes the first head's, replacing any value the caller
  // set. The full list goes into the context as merge_parents.
  fact.common().derived_from = heads_now.front().first.to_hex();
  nlohmann::json context = fact.common().context.value_or(nlohmann::json::object());
  // A context that is not an object is dropped; an object keeps its other members.
  if (!context.is_object()) context = nlohmann::json::object();
  context["merge_parents"] = std::move(parents);
  fact.common().context = std::move(context);

  const core::AddableDyn* one[] = {&fact};
  // The parents must be in place by now, because the record and its hash are made from the fact
  // here.
  KELNO_TRY(auto prepared, prep_and_reserve(store, one, WithAttestations::Yes));
  GrainPrep& prep = prepared.preps.front();
  const std::int64_t svt = now_ms();
  VersionNumbers numbers = VersionNumbers::reserve(store, prepared);

  Db& db = store.db();
  auto body = [&]() -> Result<void> {
    // The new version and its attestations (when an author key is
    // installed), then the supersede entry.
    KELNO_TRY_VOID(numbers.rereserve(db, prepared));
    KELNO_TRY_VOID(prepared.dictionary->write());
    KELNO_TRY_VOID(insert_prepped(db, prepared.preps, numbers.grains.first_seq, numbers.grains.first_op,
                                  numbers.grains.first_hlc, prepared.dictionary->fresh_terms_from()));
    for (const auto& head : heads_now) {
      KELNO_TRY(auto rows, db.query("SELECT seq, svt FROM grains WHERE hash=?1", {hash_param(head.first)}));
      // The heads were read before this body ran, so each row is looked at again: one that is
      // gone, or whose svt is already set, is not retired a second time.
      if (rows.empty() || !rows.front().is_null(1)) continue;
      const std::int64_t seq = rows.front().integer(0).value_or(0);
      KELNO_TRY_VOID(retire_version(db, prep.hash, seq, svt));
    }
    // One entry covers the whole merge: three retired heads still give a single supersede row,
    // under the new version's hash.
    KELNO_TRY_VOID(db.execute("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                              {numbers.supersede_op, numbers.supersede_hlc, kOpSupersede, hash_param(prep.hash),
                               prep.ns_id}));
    return {};
  };
  KELNO_TRY_VOID(commit_prepared(store, prepared, body));
  return prep.hash;
}

}  // namespace kelno::store
