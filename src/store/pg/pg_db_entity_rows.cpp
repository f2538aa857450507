// The heads and latest entities of a batch on a schema several processes
// write at once, written before the counter locks: by seq, not by commit
// order, so that writers need not take turns for them.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "store/pg/array_param.hpp"
#include "store/pg/pg_db.hpp"
#include "store/pg/pg_err.hpp"
#include "store/write/grain_prep.hpp"

namespace kelno::store::pg {

namespace {

// Of each key, the grain of the batch that ends as its head: the one of the
// largest seq, as the batch's later grains replace its earlier ones.
struct KeyRow {
  const GrainPrep* grain;
  std::int64_t seq;
};
using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// In key order: the upsert takes each key's row lock, for a row it leaves
// as it is too, in the order its rows come.
std::string latest_sql(const std::string& table) {
  return "INSERT INTO " + table +
         " AS e(ns,s,p,o,seq,hash) SELECT * FROM unnest($1::int8[],$2::int8[],$3::int8[],$4::int8[],$5::int8[],"
         "$6::bytea[]) ON CONFLICT (ns,s,p) DO UPDATE SET o = EXCLUDED.o, seq = EXCLUDED.seq, hash = EXCLUDED.hash "
         "WHERE e.seq < EXCLUDED.seq";
}

// Run once the keys are locked, as a statement of its own: it must see
// every head written by the writers the locks waited for. A key whose heads
// are all older loses them for the batch's one; a key with a newer head
// keeps every head it has.
std::string heads_sql(const std::string& table) {
  return "WITH k(ns,s,p,seq,hash,created_at) AS (SELECT * FROM unnest($1::int8[],$2::int8[],$3::int8[],$4::int8[],"
         "$5::bytea[],$6::int8[])), won AS MATERIALIZED (SELECT * FROM k WHERE NOT EXISTS (SELECT 1 FROM " +
         table + " h WHERE h.ns = k.ns AND h.s = k.s AND h.p = k.p AND h.seq > k.seq)), gone AS (DELETE FROM " +
         table + " h USING won w WHERE h.ns = w.ns AND h.s = w.s AND h.p = w.p) INSERT INTO " + table +
         "(ns,s,p,seq,hash,created_at) SELECT * FROM won";
}

// Runs one statement of binary array parameters.
Result<void> run_arrays(PGconn* c, const std::string& sql, std::span<const ArrayParam> columns) {
  std::vector<std::string> values;
  std::vector<const char*> pointers;
  std::vector<int> lengths;
  values.reserve(columns.size());
  for (const ArrayParam& a : columns) values.push_back(a.finish());
  for (const std::string& v : values) {
    pointers.push_back(v.data());
    lengths.push_back(static_cast<int>(v.size()));
  }
  const std::vector<int> formats(values.size(), 1);
  ResultPtr r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, pointers.data(),
                           lengths.data(), formats.data(), 0));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return std::unexpected(pg_err(r.get(), c));
  return {};
}

}  // namespace

Result<void> PgDb::write_entity_rows(std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs) {
  std::map<Key, KeyRow> keys;
  for (std::size_t i = 0; i < preps.size(); ++i) {
    const GrainPrep& g = preps[i];
    if (!(g.s && g.p && g.o)) continue;
    KeyRow& row = keys.try_emplace(Key{g.ns_id, *g.s, *g.p}, KeyRow{&g, seqs[i]}).first->second;
    if (seqs[i] > row.seq) row = {&g, seqs[i]};
  }
  if (keys.empty()) return {};
  std::vector<ArrayParam> latest{ArrayParam(kInt8Oid), ArrayParam(kInt8Oid), ArrayParam(kInt8Oid),
                                 ArrayParam(kInt8Oid), ArrayParam(kInt8Oid), ArrayParam(kByteaOid)};
  std::vector<ArrayParam> heads{ArrayParam(kInt8Oid), ArrayParam(kInt8Oid), ArrayParam(kInt8Oid),
                                ArrayParam(kInt8Oid), ArrayParam(kByteaOid), ArrayParam(kInt8Oid)};
  for (const auto& [key, row] : keys) {
    const GrainPrep& g = *row.grain;
    const std::span<const std::uint8_t> hash(g.hash.bytes());
    for (std::size_t j = 0; j < 3; ++j) {
      const std::int64_t part = j == 0 ? g.ns_id : j == 1 ? *g.s : *g.p;
      latest[j].add(part);
      heads[j].add(part);
    }
    latest[3].add(*g.o);
    latest[4].add(row.seq);
    latest[5].add(hash);
    heads[3].add(row.seq);
    heads[4].add(hash);
    heads[5].add(g.created_at);
  }
  const std::string latest_table = "\"" + layout_.schema_for("entity_latest") + "\".entity_latest";
  const std::string heads_table = "\"" + layout_.schema_for("heads") + "\".heads";
  return on_connection([&](PGconn* c) -> Result<void> {
    KELNO_TRY_VOID(run_arrays(c, latest_sql(latest_table), latest));
    return run_arrays(c, heads_sql(heads_table), heads);
  });
}

}  // namespace kelno::store::pg
