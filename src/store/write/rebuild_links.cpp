#include "store/write/rebuild_links.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/record/grain_reader.hpp"
#include "store/clock.hpp"
#include "store/kelno.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/grain_prep.hpp"
#include "store/write/index_view.hpp"
#include "store/write/insert_prepped.hpp"
#include "store/write/machinery_record.hpp"
#include "store/write/rebuild_text.hpp"
#include "store/write/run_link_stamp.hpp"

namespace kelno::store {

namespace {

constexpr std::string_view kDeleteSubjectOnly =
    "DELETE FROM triples WHERE ns=?1 AND s=?2 AND p IS NULL AND o IS NULL AND seq=?3";
constexpr std::string_view kInsertSubjectOnly =
    "INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,NULL,NULL,?3,?4)";
constexpr std::string_view kDeleteOsp = "DELETE FROM osp WHERE ns=?1 AND o=?2 AND s=?3 AND p=?4 AND seq=?5";
constexpr std::string_view kInsertOsp = "INSERT INTO osp(ns,o,s,p,seq,cur) VALUES (?1,?2,?3,?4,?5,?6)";
constexpr std::string_view kDeleteTriple = "DELETE FROM triples WHERE ns=?1 AND s=?2 AND p=?3 AND o=?4 AND seq=?5";
// A superseded grain's link rows were retired by its supersede; the rebuild
// leaves them retired, so walks never revive an old version's links.
constexpr std::string_view kRetireTriple =
    "UPDATE triples SET cur=0 WHERE ns=?1 AND s=?2 AND p=?3 AND o=?4 AND seq=?5";
constexpr std::string_view kRetireOsp = "UPDATE osp SET cur=0 WHERE ns=?1 AND o=?2 AND s=?3 AND p=?4 AND seq=?5";

Result<core::DeserializedGrain> decode(const Bytes& blob) {
  return core::deserialize_blob(std::span<const std::uint8_t>(blob));
}

// The grain's address from its row; none when the column does not hold one
// (its links then have no own id and are left out).
std::optional<core::Hash> row_address(const Row& row, std::size_t column) {
  auto stored = row.blob(column);
  if (!stored) return std::nullopt;
  auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*stored));
  if (!hash) return std::nullopt;
  return *hash;
}

// The link-index values of one stored grain. Reuses the prepared-grain shape
// so that the run, corpus, provenance and link rows go through the insert's
// own writers; only the fields those writers and the replacements read are
// filled.
struct Planned {
  explicit Planned(const core::Hash& address) : prep(address) {}
  // The address only seeds the shape; no writer used here reads it.
  GrainPrep prep;
  std::int64_t seq = 0;
  std::int64_t ns = 0;
  std::int64_t cur = 1;
};

Result<std::optional<std::int64_t>> lookup_opt(Kelno& store, const std::optional<std::string>& term) {
  if (!term) return std::optional<std::int64_t>{};
  return store.term_lookup(*term);
}

// Never creates an id: a text without one leaves its row out.
Result<Planned> plan(Kelno& store, const std::optional<core::Hash>& address, const GrainView& view) {
  Planned out(address.value_or(core::Hash(core::Hash::Bytes{})));
  GrainPrep& g = out.prep;
  KELNO_TRY(g.run, lookup_opt(store, view.run_id));
  if (view.derived_from) {
    if (auto parent = core::Hash::from_hex(*view.derived_from)) g.parent = *parent;
  }
  g.corpus = view.corpus_export;
  if (view.subject && view.relation && view.object) {
    KELNO_TRY(auto s, store.term_lookup(*view.subject));
    KELNO_TRY(auto p, store.term_lookup(*view.relation));
    KELNO_TRY(auto o, store.term_lookup(*view.object));
    if (s && p && o) {
      g.s = s;
      g.p = p;
      g.o = o;
      g.entity = is_entity_relation(store, *view.relation);
    }
  } else if (view.subject) {
    KELNO_TRY(g.subject_only, store.term_lookup(*view.subject));
  }
  if (!view.links.empty() && address) {
    KELNO_TRY(auto own, store.term_lookup(address->to_hex()));
    if (own) {
      for (const auto& [relation, target] : view.links) {
        KELNO_TRY(auto rel_id, store.term_lookup(relation));
        KELNO_TRY(auto target_id, store.term_lookup(target));
        if (rel_id && target_id) g.links.push_back({*own, *rel_id, *target_id});
      }
    }
  }
  return out;
}

// Everything between begin and commit.
Result<std::uint64_t> rewrite(Kelno& store) {
  Db& db = store.db();
  KELNO_TRY_VOID(db.reserve_write(0, 0, 0, hlc_now(), 0));
  KELNO_TRY_VOID(db.execute("DELETE FROM prov_idx", {}));
  KELNO_TRY_VOID(db.execute("DELETE FROM run_idx", {}));
  KELNO_TRY_VOID(db.execute("DELETE FROM corpus_idx", {}));
  if (store.keeps_run_links()) KELNO_TRY_VOID(db.execute("DELETE FROM run_link_idx", {}));

  KELNO_TRY(auto rows, db.query("SELECT seq, ns, blob, svt, hash, created_at FROM grains ORDER BY seq", {}));
  // Every value is planned before the first write.
  std::vector<Planned> plans;
  plans.reserve(rows.size());
  for (const Row& row : rows) {
    auto seq = row.integer(0);
    auto ns = row.integer(1);
    auto blob = row.blob(2);
    if (!seq || !ns || !blob) continue;
    KELNO_TRY(auto grain, decode(*blob));
    const GrainView view = extract_view(grain);
    KELNO_TRY(auto planned, plan(store, row_address(row, 4), view));
    planned.prep.run_link = store.keeps_run_links() && is_listed_run_link(view.namespace_, machinery_record(grain));
    planned.prep.created_at = row.integer(5).value_or(0);
    planned.seq = *seq;
    planned.ns = *ns;
    planned.cur = row.integer(3) ? 0 : 1;
    plans.push_back(std::move(planned));
  }

  std::uint64_t count = 0;
  for (const Planned& pl : plans) {
    const GrainPrep& g = pl.prep;
    const std::int64_t ns = pl.ns;
    const std::int64_t seq = pl.seq;
    KELNO_TRY_VOID(insert_lineage_rows(db, g, ns, seq));
    count += static_cast<std::uint64_t>(g.run.has_value()) + static_cast<std::uint64_t>(g.parent.has_value()) +
             static_cast<std::uint64_t>(g.corpus) + static_cast<std::uint64_t>(g.run_link);
    if (g.subject_only) {
      KELNO_TRY_VOID(db.execute(kDeleteSubjectOnly, {ns, *g.subject_only, seq}));
      KELNO_TRY_VOID(db.execute(kInsertSubjectOnly, {ns, *g.subject_only, seq, pl.cur}));
      ++count;
    }
    if (g.s && g.p && g.o) {
      // A triple outside the entity relations loses any reverse row it had.
      KELNO_TRY_VOID(db.execute(kDeleteOsp, {ns, *g.o, *g.s, *g.p, seq}));
      if (g.entity) {
        KELNO_TRY_VOID(db.execute(kInsertOsp, {ns, *g.o, *g.s, *g.p, seq, pl.cur}));
        ++count;
      }
    }
    for (const LinkIds& link : g.links) {
      KELNO_TRY_VOID(db.execute(kDeleteTriple, {ns, link.own, link.relation, link.target, seq}));
      KELNO_TRY_VOID(db.execute(kDeleteOsp, {ns, link.target, link.own, link.relation, seq}));
      KELNO_TRY_VOID(insert_link_rows(db, std::span<const LinkIds>(&link, 1), ns, seq));
      if (pl.cur == 0) {
        KELNO_TRY_VOID(db.execute(kRetireTriple, {ns, link.own, link.relation, link.target, seq}));
        KELNO_TRY_VOID(db.execute(kRetireOsp, {ns, link.target, link.own, link.relation, seq}));
      }
      ++count;
    }
  }
  return count;
}

}  // namespace

Result<std::uint64_t> rebuild_link_indexes(Kelno& store) {
  KELNO_TRY_VOID(store.check_writable("reindex the link indexes"));
  Db& db = store.db();

  // Intern every id the rebuild needs before the transaction, so that the
  // transaction only looks ids up.
  KELNO_TRY(auto rows, db.query("SELECT blob, hash FROM grains ORDER BY seq", {}));
  for (const Row& row : rows) {
    auto blob = row.blob(0);
    if (!blob) continue;
    KELNO_TRY(auto grain, decode(*blob));
    const GrainView view = extract_view(grain);
    if (view.run_id) KELNO_TRY_VOID(store.term_id(*view.run_id));
    if (auto address = row_address(row, 1); !view.links.empty() && address) {
      KELNO_TRY_VOID(store.term_id(address->to_hex()));
      for (const auto& [relation, target] : view.links) {
        KELNO_TRY_VOID(store.term_id(relation));
        KELNO_TRY_VOID(store.term_id(target));
      }
    }
    if (view.subject && !(view.relation && view.object)) KELNO_TRY_VOID(store.term_id(*view.subject));
  }

  KELNO_TRY_VOID(db.begin());
  auto count = rewrite(store);
  if (!count) return std::unexpected(rollback_with(db, std::move(count.error())));
  KELNO_TRY_VOID(db.commit());
  // Without run_link_idx rows the memory is stamped as an older version's.
  KELNO_TRY_VOID(
      store.meta_put(kLinkIndexStampKey, store.keeps_run_links() ? kLinkIndexStamp : kLinkIndexBeforeRunLinks));
  return *count;
}

void install_write_path_rebuilders() {
  install_index_rebuilders(IndexRebuilders{
      .rebuild_text_index = [](Kelno& store) { return rebuild_text_index(store); },
      .rebuild_link_indexes = [](Kelno& store) { return rebuild_link_indexes(store); },
      .finish_interrupted_text_index = [](Kelno& store) -> Result<std::int64_t> {
        KELNO_TRY(auto from, stored_text_unindexed_from(store));
        if (!from) return 0;
        TextIndexed indexed;
        KELNO_TRY_VOID(index_text_from(store, *from, &indexed));
        KELNO_TRY_VOID(clear_text_unindexed_from(store));
        return indexed.grains;
      },
  });
}

}  // namespace kelno::store
