// The heads and latest entities of a batch on a schema several processes
// write at once, written before the counter locks: by seq, not by commit
// order, so that writers need not take turns for them.
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "store/pg/array_param.hpp"
#include "store/pg/conn.hpp"
#include "store/pg/copy_in.hpp"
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

std::optional<std::int64_t> integer(const char* text) {
  std::int64_t v = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [at, ec] = std::from_chars(text, end, v);
  if (ec != std::errc{} || at != end) return std::nullopt;
  return v;
}

// Runs the upsert of every key's latest entity; the keys it wrote.
Result<std::vector<Key>> upsert_latest(PGconn* c, const std::string& table, const std::map<Key, KeyRow, std::greater<>>& keys) {
  std::vector<ArrayParam> columns{ArrayParam(kInt8Oid), ArrayParam(kInt8Oid), ArrayParam(kInt8Oid),
                                  ArrayParam(kInt8Oid), ArrayParam(kInt8Oid), ArrayParam(kByteaOid)};
  for (const auto& [key, row] : keys) {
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
    const auto ns = integer(PQgetvalue(r.get(), row, 0));
    const auto s = integer(PQgetvalue(r.get(), row, 1));
    const auto p = integer(PQgetvalue(r.get(), row, 2));
    if (!ns || !s || !p) return std::unexpected(core::KelnoError::storage("latest entities: unreadable key"));
    won.emplace_back(*ns, *s, *p);
  }
  return won;
}

}  // namespace

Result<void> PgDb::write_entity_rows(std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs) {
  std::map<Key, KeyRow, std::greater<>> keys;
  for (std::size_t i = 0; i < preps.size(); ++i) {
    const GrainPrep& g = preps[i];
    if (!(g.s && g.p && g.o)) continue;
    KeyRow& row = keys.try_emplace(Key{g.ns_id, *g.s, *g.p}, KeyRow{&g, seqs[i]}).first->second;
    if (seqs[i] > row.seq) row = {&g, seqs[i]};
  }
  if (keys.empty()) return {};
  const std::string latest_table = "\"" + layout_.schema_for("entity_latest") + "\".entity_latest";
  const std::string heads_table = "\"" + layout_.schema_for("heads") + "\".heads";
  return on_connection([&](PGconn* c) -> Result<void> {
    // A key whose latest entity went to a grain of a larger seq keeps its
    // heads too: that grain's writer made it the only one.
    KELNO_TRY(std::vector<Key> won, upsert_latest(c, latest_table, keys));
    if (won.empty()) return {};
    // The keys are locked: the delete sees every head written by the
    // writers the upsert waited for.
    CopyRows rows;
    for (const Key& key : won) {
      const KeyRow& row = keys.at(key);
      rows.row(6);
      rows.add(std::get<0>(key));
      rows.add(std::get<1>(key));
      rows.add(std::get<2>(key));
      rows.add(row.seq);
      rows.add(std::span<const std::uint8_t>(row.grain->hash.bytes()));
      rows.add(row.grain->created_at);
    }
    const std::string command = "DELETE FROM " + heads_table + " AS t USING unnest(" + key_arrays(won) +
                                ") AS k(ns,s,p) WHERE t.ns = k.ns AND t.s = k.s AND t.p = k.p; COPY " + heads_table +
                                "(ns,s,p,seq,hash,created_at) FROM STDIN (FORMAT binary)";
    return copy_in(c, command, rows.finish());
  });
}

}  // namespace kelno::store::pg
