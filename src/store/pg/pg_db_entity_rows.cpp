// The heads and latest entities of a batch on a schema several processes
// write at once, written before the counter locks: by seq, not by commit
// order, so that writers need not take turns for them.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "store/pg/array_param.hpp"
#include "store/pg/binds.hpp"
#include "store/pg/conn.hpp"
#include "store/pg/copy_in.hpp"
#include "store/pg/entity_rows_draft.hpp"
#include "store/pg/pg_db.hpp"
#include "store/pg/pg_err.hpp"
#include "store/write/grain_prep.hpp"

namespace kelno::store::pg {

namespace {

using Key = EntityKey;
using KeyRow = EntityKeyRow;
using KeyRows = EntityKeyRows;

// The upsert takes each key's row lock, for a row it leaves as it is too,
// in the order its rows come: descending, one order for every writer, so
// that none waits on another that waits on it. A key stays locked until
// the commit; the keys other writers write too are mostly old ones, whose
// subjects took the smaller ids, and coming last they are held the
// shortest. It answers the keys whose row it wrote.
std::string latest_sql(const std::string& table) {
  return "INSERT INTO " + table +
         " AS e(ns,s,p,o,seq,hash) SELECT * FROM unnest($1::int8[],$2::int8[],$3::int8[],$4::int8[],$5::int8[],"
         "$6::bytea[]) ON CONFLICT (ns,s,p) DO UPDATE SET o = EXCLUDED.o, seq = EXCLUDED.seq, hash = EXCLUDED.hash "
         "WHERE e.seq < EXCLUDED.seq RETURNING ns, s, p";
}

// The keys' columns as array literals, for a query without parameters.
std::string key_arrays(std::span<const Key> keys) {
  std::string out;
  for (std::size_t j = 0; j < 3; ++j) {
    out += j > 0 ? ",'{" : "'{";
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::int64_t v = j == 0 ? std::get<0>(keys[k]) : j == 1 ? std::get<1>(keys[k]) : std::get<2>(keys[k]);
      if (k > 0) out += ',';
      out += std::to_string(v);
    }
    out += "}'::int8[]";
  }
  return out;
}

// Runs the upsert of the latest entities of `chunk`; the keys it wrote.
Result<std::vector<Key>> upsert_latest(PGconn* c, const std::string& table,
                                       std::span<const KeyRows::value_type* const> chunk) {
  std::vector<ArrayParam> columns{ArrayParam(kInt8Oid), ArrayParam(kInt8Oid), ArrayParam(kInt8Oid),
                                  ArrayParam(kInt8Oid), ArrayParam(kInt8Oid), ArrayParam(kByteaOid)};
  for (const KeyRows::value_type* entry : chunk) {
    const auto& [key, row] = *entry;
    columns[0].add(std::get<0>(key));
    columns[1].add(std::get<1>(key));
    columns[2].add(std::get<2>(key));
    columns[3].add(*row.grain->o);
    columns[4].add(row.seq);
    columns[5].add(std::span<const std::uint8_t>(row.grain->hash.bytes()));
  }
  std::vector<std::string> values;
  std::vector<const char*> pointers;
  std::vector<int> lengths;
  for (const ArrayParam& a : columns) values.push_back(a.finish());
  for (const std::string& v : values) {
    pointers.push_back(v.data());
    lengths.push_back(static_cast<int>(v.size()));
  }
  const std::vector<int> formats(values.size(), 1);
  const std::string sql = latest_sql(table);
  ResultPtr r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, pointers.data(), lengths.data(),
                           formats.data(), 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return std::unexpected(pg_err(r.get(), c));
  std::vector<Key> won;
  won.reserve(static_cast<std::size_t>(PQntuples(r.get())));
  for (int row = 0; row < PQntuples(r.get()); ++row) {
    const auto ns = text_integer(PQgetvalue(r.get(), row, 0));
    const auto s = text_integer(PQgetvalue(r.get(), row, 1));
    const auto p = text_integer(PQgetvalue(r.get(), row, 2));
    if (!ns || !s || !p) return std::unexpected(core::KelnoError::storage("latest entities: unreadable key"));
    won.emplace_back(*ns, *s, *p);
  }
  return won;
}

// The head rows of `won`, as COPY data.
Result<CopyRows> head_rows(const KeyRows& keys, std::span<const Key> won) {
  CopyRows rows;
  for (const Key& key : won) {
    const auto at = std::lower_bound(keys.begin(), keys.end(), key,
                                     [](const KeyRows::value_type& e, const Key& k) { return e.first > k; });
    if (at == keys.end() || at->first != key)
      return std::unexpected(core::KelnoError::storage("latest entities: a key the batch did not write"));
    const KeyRow& row = at->second;
    rows.row(6);
    rows.add(std::get<0>(key));
    rows.add(std::get<1>(key));
    rows.add(std::get<2>(key));
    rows.add(row.seq);
    rows.add(std::span<const std::uint8_t>(row.grain->hash.bytes()));
    rows.add(row.grain->created_at);
  }
  return rows;
}

std::string copy_heads(const std::string& table) {
  return "COPY " + table + "(ns,s,p,seq,hash,created_at) FROM STDIN (FORMAT binary)";
}

// The heads of the keys `won`, their latest entities just written: the
// keys are locked, so the delete sees every head written by the writers
// the upsert waited for.
Result<void> replace_heads(PGconn* c, const std::string& table, const KeyRows& keys, std::span<const Key> won) {
  const std::string command = "DELETE FROM " + table + " AS t USING unnest(" + key_arrays(won) +
                              ") AS k(ns,s,p) WHERE t.ns = k.ns AND t.s = k.s AND t.p = k.p; " + copy_heads(table);
  KELNO_TRY(CopyRows rows, head_rows(keys, won));
  return copy_in(c, command, rows.finish());
}

Result<void> run_simple(PGconn* c, const char* sql) {
  ResultPtr r(PQexec(c, sql));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return std::unexpected(pg_err(r.get(), c));
  return {};
}

// Of `ordered`, by position, those whose key has a latest-entity row.
// Each key probes the table's key index on its own (the OFFSET keeps the
// planner from turning the EXISTS into a join): as a join, the planner
// hashes the whole table for a few hundred keys, a cost that grows with the
// memory (2,000 keys, the table analyzed: 9 ms at 20,000 latest entities,
// 13 at 60,000, 51 at 150,000, against 3-4 ms probed at any of them).
Result<std::vector<std::uint8_t>> stored_keys(PGconn* c, const std::string& table,
                                               std::span<const KeyRows::value_type* const> ordered) {
  std::vector<Key> keys;
  keys.reserve(ordered.size());
  for (const KeyRows::value_type* entry : ordered) keys.push_back(entry->first);
  const std::string sql = "SELECT k.i FROM unnest(" + key_arrays(keys) +
                          ") WITH ORDINALITY AS k(ns,s,p,i) WHERE EXISTS (SELECT 1 FROM " + table +
                          " e WHERE e.ns = k.ns AND e.s = k.s AND e.p = k.p OFFSET 0)";
  ResultPtr r(PQexec(c, sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return std::unexpected(pg_err(r.get(), c));
  std::vector<std::uint8_t> out(ordered.size(), 0);
  for (int row = 0; row < PQntuples(r.get()); ++row) {
    const auto at = text_integer(PQgetvalue(r.get(), row, 0));
    if (!at || *at < 1 || static_cast<std::size_t>(*at) > out.size())
      return std::unexpected(core::KelnoError::storage("latest entities: unreadable key position"));
    out[static_cast<std::size_t>(*at - 1)] = 1;
  }
  return out;
}

// The rows of keys that had no latest entity when looked at: plain COPYs,
// the server's cheapest way in, with no heads to delete (a key with heads
// has a latest entity). A writer storing one of the keys since (or still
// storing it, which the COPY waits for) makes the COPY fail; a savepoint
// then takes back just the COPY, and false sends the keys the way of the
// others. The rows go in ascending key order (`fresh` is descending), the
// order a B-tree takes new keys in best; two writers meet on a new key only
// when both store it, and then in this one order.
Result<bool> copy_new_keys(PGconn* c, const std::string& latest, const std::string& heads, NewKeyRows& rows) {
  const std::string command =
      "SAVEPOINT kelno_new_keys; COPY " + latest + "(ns,s,p,o,seq,hash) FROM STDIN (FORMAT binary)";
  auto copied = copy_in(c, command, rows.latest.finish());
  if (!copied) {
    if (PQstatus(c) == CONNECTION_BAD || !is_unique_violation(copied.error())) return std::unexpected(copied.error());
    KELNO_TRY_VOID(run_simple(c, "ROLLBACK TO SAVEPOINT kelno_new_keys; RELEASE SAVEPOINT kelno_new_keys"));
    return false;
  }
  KELNO_TRY_VOID(copy_in(c, "RELEASE SAVEPOINT kelno_new_keys; " + copy_heads(heads), rows.heads.finish()));
  return true;
}

// After a look-up that found stored keys, or a COPY of keys taken for new
// that met one, this many batches look their keys up first: a handle that
// meets stored keys tends to keep meeting them, and a COPY that fails costs
// more than the look-up it skipped.
constexpr int kLatestProbesAfterMeetingStored = 4;

// Keys go in chunks, each half of those left (the last ones at most this
// many), each chunk's heads written before the next chunk is locked: the
// last keys, the likeliest to be met by other writers, wait for only the
// few after them.
constexpr std::size_t kLastChunkKeys = 128;

// A few keys go as statements of one key each, sent with the transaction's
// next step rather than waited for: a supersede's single key costs no round
// trip of its own. Per key, in the same descending order, the latest entity
// (its row locked whether written or not), then the heads, replaced only
// where the latest entity is now the batch's grain.
constexpr std::size_t kMaxKeysByStatement = 8;
constexpr std::string_view kUpsertLatest =
    "INSERT INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT (ns,s,p) DO UPDATE SET "
    "o = excluded.o, seq = excluded.seq, hash = excluded.hash WHERE entity_latest.seq < excluded.seq";
constexpr std::string_view kDeleteWonHeads =
    "DELETE FROM heads WHERE EXISTS (SELECT 1 FROM entity_latest e WHERE e.ns=?1 AND e.s=?2 AND e.p=?3 AND "
    "e.seq=?4) AND ns=?1 AND s=?2 AND p=?3";
constexpr std::string_view kInsertWonHead =
    "INSERT INTO heads(ns,s,p,seq,hash,created_at) SELECT CAST(?1 AS bigint), CAST(?2 AS bigint), CAST(?3 AS "
    "bigint), CAST(?4 AS bigint), CAST(?5 AS bytea), CAST(?6 AS bigint) FROM entity_latest e WHERE e.ns=?1 AND "
    "e.s=?2 AND e.p=?3 AND e.seq=?4";

std::vector<HotStatement> key_statements(const KeyRows& keys) {
  std::vector<HotStatement> out;
  for (const auto& [key, row] : keys) {
    const auto [ns, s, p] = key;
    const SqlValue hash = pb(std::span<const std::uint8_t>(row.grain->hash.bytes()));
    out.push_back({kUpsertLatest, {ns, s, p, *row.grain->o, row.seq, hash}});
    out.push_back({kDeleteWonHeads, {ns, s, p, row.seq}});
    out.push_back({kInsertWonHead, {ns, s, p, row.seq, hash, row.grain->created_at}});
  }
  return out;
}

}  // namespace

EntityKeyRows entity_key_rows(std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs) {
  KeyRows keys;
  keys.reserve(preps.size());
  for (std::size_t i = 0; i < preps.size(); ++i) {
    const GrainPrep& g = preps[i];
    if (g.s && g.p && g.o) keys.emplace_back(Key{g.ns_id, *g.s, *g.p}, KeyRow{&g, seqs[i]});
  }
  // Of each key the grain of the largest seq comes first, and stays.
  std::sort(keys.begin(), keys.end(), [](const KeyRows::value_type& a, const KeyRows::value_type& b) {
    return a.first != b.first ? a.first > b.first : a.second.seq > b.second.seq;
  });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const KeyRows::value_type& a, const KeyRows::value_type& b) { return a.first == b.first; }),
             keys.end());
  return keys;
}

NewKeyRows new_key_rows(std::span<const EntityKeyRows::value_type* const> fresh) {
  NewKeyRows out;
  for (auto at = fresh.rbegin(); at != fresh.rend(); ++at) {
    const auto& [key, row] = **at;
    out.latest.row(6);
    out.latest.add(std::get<0>(key));
    out.latest.add(std::get<1>(key));
    out.latest.add(std::get<2>(key));
    out.latest.add(*row.grain->o);
    out.latest.add(row.seq);
    out.latest.add(std::span<const std::uint8_t>(row.grain->hash.bytes()));
    out.heads.row(6);
    out.heads.add(std::get<0>(key));
    out.heads.add(std::get<1>(key));
    out.heads.add(std::get<2>(key));
    out.heads.add(row.seq);
    out.heads.add(std::span<const std::uint8_t>(row.grain->hash.bytes()));
    out.heads.add(row.grain->created_at);
  }
  return out;
}

std::optional<EntityRowsDraft> PgDb::draft_entity_rows(std::span<const GrainPrep> preps,
                                                       std::span<const std::int64_t> seqs) const {
  // Only where write_entity_rows would take every key for new unasked.
  if (!txn_ || latest_probes_due_.load(std::memory_order_relaxed) > 0) return std::nullopt;
  EntityRowsDraft draft;
  draft.keys = entity_key_rows(preps, seqs);
  if (draft.keys.size() <= kMaxKeysByStatement) return std::nullopt;
  draft.grains = preps.data();
  draft.count = preps.size();
  draft.seqs = seqs.data();
  std::vector<const KeyRows::value_type*> fresh;
  fresh.reserve(draft.keys.size());
  for (const auto& entry : draft.keys) fresh.push_back(&entry);
  draft.rows = new_key_rows(fresh);
  return draft;
}

Result<void> PgDb::write_entity_rows(std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs) {
  std::optional<EntityRowsDraft> draft = std::exchange(entity_draft_, std::nullopt);
  // A draft stands for keys taken for new unasked, made for these grains.
  if (draft && (!draft->made_for(preps, seqs) || latest_probes_due_.load(std::memory_order_relaxed) > 0))
    draft.reset();
  KeyRows owned;
  if (!draft) owned = entity_key_rows(preps, seqs);
  const KeyRows& keys = draft ? draft->keys : owned;
  if (keys.empty()) return {};
  if (keys.size() <= kMaxKeysByStatement) {
    std::vector<HotStatement> statements = key_statements(keys);
    return execute_hot_all(statements);
  }
  std::vector<const KeyRows::value_type*> ordered;
  ordered.reserve(keys.size());
  for (const auto& entry : keys) ordered.push_back(&entry);
  const std::string latest_table = "\"" + layout_.schema_for("entity_latest") + "\".entity_latest";
  const std::string heads_table = "\"" + layout_.schema_for("heads") + "\".heads";
  return on_connection([&](PGconn* c) -> Result<void> {
    // New keys first: other writers' keys are mostly stored ones, and
    // those are best locked last. While the handle's last look-ups found
    // none of their keys stored (a handle writing new keys, the usual large
    // write), the keys are all taken for new unasked, which saves the
    // server a probe of the table's key index per key: a key stored after
    // all makes their COPY fail, and every key then goes the way of the
    // stored ones, as when another writer stores one meanwhile.
    const int due = latest_probes_due_.load(std::memory_order_relaxed);
    const bool probing = due > 0;
    std::vector<std::uint8_t> stored(ordered.size(), 0);
    if (probing) {
      KELNO_TRY(stored, stored_keys(c, latest_table, ordered));
      const bool met_stored = std::find(stored.begin(), stored.end(), std::uint8_t{1}) != stored.end();
      latest_probes_due_.store(met_stored ? kLatestProbesAfterMeetingStored : due - 1, std::memory_order_relaxed);
    }
    std::vector<const KeyRows::value_type*> fresh;
    std::vector<const KeyRows::value_type*> rest;
    for (std::size_t i = 0; i < ordered.size(); ++i) (stored[i] ? rest : fresh).push_back(ordered[i]);
    if (!fresh.empty()) {
      NewKeyRows rows = draft ? std::move(draft->rows) : new_key_rows(fresh);
      KELNO_TRY(bool copied, copy_new_keys(c, latest_table, heads_table, rows));
      if (!copied) {
        rest = std::move(ordered);
        if (!probing) latest_probes_due_.store(kLatestProbesAfterMeetingStored, std::memory_order_relaxed);
      }
    }
    for (std::size_t at = 0; at < rest.size();) {
      const std::size_t left = rest.size() - at;
      const std::size_t n = left <= kLastChunkKeys ? left : std::max(kLastChunkKeys, left / 2);
      // A key whose latest entity went to a grain of a larger seq keeps
      // its heads too: that grain's writer made it the only one.
      KELNO_TRY(std::vector<Key> won, upsert_latest(c, latest_table, std::span(rest).subspan(at, n)));
      if (!won.empty()) KELNO_TRY_VOID(replace_heads(c, heads_table, keys, won));
      at += n;
    }
    return {};
  });
}

}  // namespace kelno::store::pg
