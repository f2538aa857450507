// Dictionary ids for a large batch of keys, asked for outside a
// transaction. An insert of each key with ON CONFLICT costs the server two
// to three times what a COPY of the same rows costs, and nearly every key
// of a large write is new. So the ids are taken from the table's identity
// sequence first, one per key in key order, exactly as the multi-row
// inserts take them (a key already stored takes one there too, unused);
// the stored keys are looked up, and the new ones go by one COPY with their
// ids. A COPY that meets a key another writer stored meanwhile stores
// nothing; the same rows, with the same ids, then go by an insert that
// skips stored keys, and the keys it skipped are looked up again.
#include <algorithm>
#include <unordered_set>

#include "store/pg/array_param.hpp"
#include "store/pg/copy_in.hpp"
#include "store/pg/pg_db.hpp"
#include "store/pg/pg_err.hpp"

namespace kelno::store::pg {

namespace {

// The raw bytes of a text or blob value, as both binary formats carry them.
std::string_view raw_bytes(const SqlValue& v) {
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  if (const auto* b = std::get_if<Bytes>(&v)) return {reinterpret_cast<const char*>(b->data()), b->size()};
  return {};
}

Result<ResultPtr> exec(PGconn* c, const std::string& sql, const std::vector<std::string>& values,
                       const std::vector<Oid>& types, ExecStatusType want) {
  std::vector<const char*> pointers;
  std::vector<int> lengths;
  for (const std::string& v : values) {
    pointers.push_back(v.data());
    lengths.push_back(static_cast<int>(v.size()));
  }
  const std::vector<int> formats(values.size(), 1);
  ResultPtr r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), types.data(), pointers.data(),
                           lengths.data(), formats.data(), 0));
  if (PQresultStatus(r.get()) != want) return std::unexpected(pg_err(r.get(), c));
  return r;
}

}  // namespace

Result<std::optional<std::vector<std::int64_t>>> PgDb::intern_copied(const CopyInternSpec& spec, const Params& keys,
                                                                     const std::function<void(std::size_t, Params&)>& row) {
  if (txn_ || keys.size() < kMinCopiedKeys) return std::optional<std::vector<std::int64_t>>{};
  const std::string table = "\"" + layout_.schema_for(spec.table) + "\"." + std::string(spec.table);
  const std::size_t n = keys.size();
  std::vector<std::int64_t> ids(n, 0);
  std::vector<std::uint8_t> known(n, 0);
  // The keys go in byte order, so that the probes below walk the key's
  // index from one end to the other instead of leaping about it; probed[j]
  // is the position in `keys` of the j-th key sent.
  std::vector<std::size_t> probed(n);
  for (std::size_t i = 0; i < n; ++i) probed[i] = i;
  std::sort(probed.begin(), probed.end(),
            [&](std::size_t a, std::size_t b) { return raw_bytes(keys[a]) < raw_bytes(keys[b]); });
  ArrayParam key_array(spec.key_type);
  for (std::size_t i : probed) {
    const std::string_view b = raw_bytes(keys[i]);
    key_array.add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  }
  const std::string key_values = key_array.finish();
  // Each key probes the key's unique index on its own (the OFFSET keeps
  // the planner from joining the two whole). For a few thousand keys in a
  // dictionary of up to some hundred thousand rows the planner picks a hash
  // join, which reads and hashes the whole table at every look-up: about
  // twice the probes' cost at 40,000 terms, and growing with the memory
  // until the planner turns to the probes itself (at a million terms the
  // two cost alike).
  const std::string lookup = "SELECT k.i - 1, t.id FROM unnest($1) WITH ORDINALITY AS k(key, i) CROSS JOIN LATERAL "
                             "(SELECT id FROM " + table + " WHERE " + std::string(spec.key_column) +
                             " = k.key OFFSET 0) t";
  auto look_up = [&](PGconn* c) -> Result<void> {
    KELNO_TRY(auto r, exec(c, lookup, {key_values}, {array_of(spec.key_type)}, PGRES_TUPLES_OK));
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      const auto at = text_integer(PQgetvalue(r.get(), i, 0));
      const auto id = text_integer(PQgetvalue(r.get(), i, 1));
      if (!at || !id || *at < 0 || static_cast<std::size_t>(*at) >= n)
        return std::unexpected(db_err("dictionary look-up: unreadable row"));
      const std::size_t key = probed[static_cast<std::size_t>(*at)];
      ids[key] = *id;
      known[key] = 1;
    }
    return {};
  };
  KELNO_TRY_VOID(on_connection([&](PGconn* c) -> Result<void> {
    // One id per key, in key order, as one insert row per key takes them.
    // The sequence by its number, a constant of the statement: named by a
    // parameter it would be looked up again for every value.
    KELNO_TRY(auto sequence, exec(c, "SELECT pg_get_serial_sequence($1, 'id')::regclass::oid", {table}, {kTextOid},
                                  PGRES_TUPLES_OK));
    const auto oid = PQntuples(sequence.get()) == 1 ? text_integer(PQgetvalue(sequence.get(), 0, 0)) : std::nullopt;
    if (!oid) return std::unexpected(db_err(spec.vanished));
    std::string count;
    put_be64(count, static_cast<std::int64_t>(n));
    KELNO_TRY(auto taken, exec(c, "SELECT nextval(" + std::to_string(*oid) + "::regclass) FROM generate_series(1, $1)",
                               {count}, {kInt8Oid}, PGRES_TUPLES_OK));
    if (static_cast<std::size_t>(PQntuples(taken.get())) != n) return std::unexpected(db_err(spec.vanished));
    std::vector<std::int64_t> reserved;
    reserved.reserve(n);
    for (int i = 0; i < PQntuples(taken.get()); ++i) {
      const auto v = text_integer(PQgetvalue(taken.get(), i, 0));
      if (!v) return std::unexpected(db_err("dictionary ids: unreadable value"));
      reserved.push_back(*v);
    }
    // Values taken in one statement rise in the order they were taken.
    std::sort(reserved.begin(), reserved.end());
    KELNO_TRY_VOID(look_up(c));
    // The new keys in their order, as the inserts wrote them, each once. Two
    // writers storing overlapping keys in different orders may wait on each
    // other; the server then fails one COPY, which goes again as the insert
    // below.
    std::vector<std::size_t> fresh;
    std::unordered_set<std::string_view> queued;
    for (std::size_t i = 0; i < n; ++i) {
      if (!known[i] && queued.insert(raw_bytes(keys[i])).second) fresh.push_back(i);
    }
    if (fresh.empty()) return {};
    CopyRows data;
    const std::size_t columns = 1 + spec.column_types.size();
    std::vector<ArrayParam> arrays;
    arrays.emplace_back(kInt8Oid);
    for (Oid t : spec.column_types) arrays.emplace_back(t);
    Params fields;
    for (std::size_t i : fresh) {
      fields.clear();
      row(i, fields);
      if (fields.size() + 1 != columns) return std::unexpected(db_err("dictionary row: wrong width"));
      data.row(static_cast<std::uint16_t>(columns));
      data.add(reserved[i]);
      arrays[0].add(reserved[i]);
      for (std::size_t j = 0; j < fields.size(); ++j) {
        const std::string_view b = raw_bytes(fields[j]);
        data.add(b);
        arrays[j + 1].add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
      }
    }
    const std::string names = "id," + std::string(spec.columns);
    if (copy_in(c, "COPY " + table + "(" + names + ") FROM STDIN (FORMAT binary)", data.finish())) {
      for (std::size_t i : fresh) {
        ids[i] = reserved[i];
        known[i] = 1;
      }
      return {};
    }
    if (PQstatus(c) == CONNECTION_BAD) return std::unexpected(pg_err(nullptr, c));
    // Another writer stored some of the keys meanwhile (or is storing them,
    // and the COPY waited for it and then met them).
    std::string insert = "INSERT INTO " + table + "(" + names + ") SELECT * FROM unnest(";
    std::vector<std::string> values;
    std::vector<Oid> types;
    for (std::size_t j = 0; j < arrays.size(); ++j) {
      insert += (j > 0 ? ",$" : "$") + std::to_string(j + 1);
      values.push_back(arrays[j].finish());
      types.push_back(array_of(j == 0 ? kInt8Oid : spec.column_types[j - 1]));
    }
    insert += ") ON CONFLICT (" + std::string(spec.key_column) + ") DO NOTHING";
    Result<ResultPtr> inserted = exec(c, insert, values, types, PGRES_COMMAND_OK);
    for (int retry = 0; retry < 3 && !inserted && is_deadlock(inserted.error()); ++retry)
      inserted = exec(c, insert, values, types, PGRES_COMMAND_OK);
    if (!inserted) return std::unexpected(std::move(inserted).error());
    return look_up(c);
  }));
  for (std::size_t i = 0; i < n; ++i) {
    if (!known[i]) {
      // A repeated key takes the id of its first occurrence.
      const auto first = std::find_if(keys.begin(), keys.end(), [&](const SqlValue& k) {
        return raw_bytes(k) == raw_bytes(keys[i]);
      });
      const auto at = static_cast<std::size_t>(first - keys.begin());
      if (at == i || !known[at]) return std::unexpected(db_err(spec.vanished));
      ids[i] = ids[at];
    }
  }
  return std::optional<std::vector<std::int64_t>>{std::move(ids)};
}

}  // namespace kelno::store::pg
