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
//
// The look-up before the COPY probes the key's index once per key, most of
// what the server spends on a dictionary beyond the COPY itself. Where the
// table's last look-ups found none of their keys stored (a handle writing
// new keys, the usual large write), the keys go straight to the COPY: if
// one is stored after all, the COPY fails and the batch's keys go by the
// insert that skips stored keys, as above, and the next few interns look
// up first again. Either way every key keeps the id it would have had.
#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <unordered_map>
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

std::span<const std::uint8_t> byte_span(std::string_view b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// The keys as one array parameter, in byte order, so that the look-up
// probes walk the key's index from one end to the other instead of leaping
// about it; `probed[j]` is the position in the batch of the j-th key sent.
struct ProbedKeys {
  std::vector<std::size_t> probed;
  std::string values;
};

ProbedKeys probed_in_byte_order(const Params& keys, Oid key_type) {
  ProbedKeys out;
  out.probed.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) out.probed[i] = i;
  std::sort(out.probed.begin(), out.probed.end(),
            [&](std::size_t a, std::size_t b) { return raw_bytes(keys[a]) < raw_bytes(keys[b]); });
  ArrayParam key_array(key_type);
  for (std::size_t i : out.probed) key_array.add(byte_span(raw_bytes(keys[i])));
  out.values = key_array.finish();
  return out;
}

// The name of `table`'s identity sequence, as the server spells it.
Result<std::string> read_sequence_name(PGconn* c, const std::string& table, std::string_view vanished) {
  KELNO_TRY(auto r, exec(c, "SELECT pg_get_serial_sequence($1, 'id')", {table}, {kTextOid}, PGRES_TUPLES_OK));
  if (PQntuples(r.get()) != 1 || PQgetisnull(r.get(), 0, 0)) return std::unexpected(db_err(vanished));
  return std::string(PQgetvalue(r.get(), 0, 0));
}

// `n` ids from the sequence named `sequence`, rising, as `n` insert rows
// would take them. The sequence is a constant of the statement, resolved
// once when it is parsed: named by a parameter it would be looked up again
// for every value.
Result<std::vector<std::int64_t>> take_ids(PGconn* c, const std::string& sequence, std::size_t n,
                                           std::string_view vanished) {
  char* quoted = PQescapeLiteral(c, sequence.data(), sequence.size());
  if (quoted == nullptr) return std::unexpected(pg_err(nullptr, c));
  const std::string literal(quoted);
  PQfreemem(quoted);
  std::string count;
  put_be64(count, static_cast<std::int64_t>(n));
  KELNO_TRY(auto taken, exec(c, "SELECT nextval(" + literal + "::regclass) FROM generate_series(1, $1)", {count},
                             {kInt8Oid}, PGRES_TUPLES_OK));
  if (static_cast<std::size_t>(PQntuples(taken.get())) != n) return std::unexpected(db_err(vanished));
  std::vector<std::int64_t> reserved;
  reserved.reserve(n);
  for (int i = 0; i < PQntuples(taken.get()); ++i) {
    const auto v = text_integer(PQgetvalue(taken.get(), i, 0));
    if (!v) return std::unexpected(db_err("dictionary ids: unreadable value"));
    reserved.push_back(*v);
  }
  // Values taken in one statement rise in the order they were taken.
  std::sort(reserved.begin(), reserved.end());
  return reserved;
}

// `n` ids from `table`'s identity sequence, by the name `known` keeps. Read
// from the server when none is kept, and again when the kept one fails (the
// sequence was renamed or made anew): a kept name saves a catalogue look-up
// and a round trip, never decides which sequence the ids come from. A
// failed statement outside a transaction takes no value.
Result<std::vector<std::int64_t>> reserve_ids(PGconn* c, const std::string& table, std::size_t n,
                                              std::string_view vanished, KnownSequence& known) {
  if (const std::optional<std::string> kept = known.get()) {
    auto taken = take_ids(c, *kept, n, vanished);
    if (taken || PQstatus(c) == CONNECTION_BAD) return taken;
    known.set(std::nullopt);
  }
  KELNO_TRY(std::string name, read_sequence_name(c, table, vanished));
  KELNO_TRY(auto taken, take_ids(c, name, n, vanished));
  known.set(std::move(name));
  return taken;
}

// The rows of the new keys as a binary COPY.
Result<CopyRows> fresh_copy_rows(std::size_t columns, std::span<const std::size_t> fresh,
                                 std::span<const std::int64_t> reserved,
                                 const std::function<void(std::size_t, Params&)>& row) {
  CopyRows out;
  const std::size_t width = 1 + columns;
  Params fields;
  for (std::size_t i : fresh) {
    fields.clear();
    row(i, fields);
    if (fields.size() + 1 != width) return std::unexpected(db_err("dictionary row: wrong width"));
    out.row(static_cast<std::uint16_t>(width));
    out.add(reserved[i]);
    for (const SqlValue& field : fields) out.add(raw_bytes(field));
  }
  return out;
}

// The same rows as one array per column, for the insert that goes instead
// when the COPY meets a stored key: built only then, as that COPY rarely
// fails.
Result<std::vector<ArrayParam>> fresh_columns(std::span<const Oid> column_types, std::span<const std::size_t> fresh,
                                              std::span<const std::int64_t> reserved,
                                              const std::function<void(std::size_t, Params&)>& row) {
  std::vector<ArrayParam> out;
  const std::size_t width = 1 + column_types.size();
  out.emplace_back(kInt8Oid);
  for (Oid t : column_types) out.emplace_back(t);
  Params fields;
  for (std::size_t i : fresh) {
    fields.clear();
    row(i, fields);
    if (fields.size() + 1 != width) return std::unexpected(db_err("dictionary row: wrong width"));
    out[0].add(reserved[i]);
    for (std::size_t j = 0; j < fields.size(); ++j) out[j + 1].add(byte_span(raw_bytes(fields[j])));
  }
  return out;
}

// The same rows by an insert that skips the keys stored meanwhile, tried
// again on a deadlock with another writer storing overlapping keys.
Result<void> insert_skipping_stored(PGconn* c, const std::string& table, const std::string& names,
                                    std::string_view key_column, std::span<const Oid> column_types,
                                    std::vector<ArrayParam>& columns) {
  std::string insert = "INSERT INTO " + table + "(" + names + ") SELECT * FROM unnest(";
  std::vector<std::string> values;
  std::vector<Oid> types;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    insert += (j > 0 ? ",$" : "$") + std::to_string(j + 1);
    values.push_back(columns[j].finish());
    types.push_back(array_of(j == 0 ? kInt8Oid : column_types[j - 1]));
  }
  insert += ") ON CONFLICT (" + std::string(key_column) + ") DO NOTHING";
  Result<ResultPtr> inserted = exec(c, insert, values, types, PGRES_COMMAND_OK);
  for (int retry = 0; retry < 3 && !inserted && is_deadlock(inserted.error()); ++retry)
    inserted = exec(c, insert, values, types, PGRES_COMMAND_OK);
  if (!inserted) return std::unexpected(std::move(inserted).error());
  return {};
}

// A repeated key takes the id of its first occurrence; a key still without
// one vanished.
Result<void> give_repeats_their_first_ids(const Params& keys, std::vector<std::int64_t>& ids,
                                          const std::vector<std::uint8_t>& known, std::string_view vanished) {
  if (std::find(known.begin(), known.end(), std::uint8_t{0}) == known.end()) return {};
  std::unordered_map<std::string_view, std::size_t> first;
  for (std::size_t i = 0; i < keys.size(); ++i) first.try_emplace(raw_bytes(keys[i]), i);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (known[i]) continue;
    const std::size_t at = first.at(raw_bytes(keys[i]));
    if (at == i || !known[at]) return std::unexpected(db_err(vanished));
    ids[i] = ids[at];
  }
  return {};
}

// After a look-up that found stored keys, or a COPY that met one, this many
// interns of the table look up first: writes that meet stored keys tend to
// keep meeting them, and a COPY that fails costs more than the look-up it
// skipped.
constexpr int kProbesAfterMeetingStored = 4;

}  // namespace

Result<std::optional<std::vector<std::int64_t>>> PgDb::intern_copied(const CopyInternTable& target, const Params& keys,
                                                                     const std::function<void(std::size_t, Params&)>& row) {
  if (txn_ || keys.size() < kMinCopiedKeys) return std::optional<std::vector<std::int64_t>>{};
  const std::string table = "\"" + layout_.schema_for(target.table) + "\"." + std::string(target.table);
  const std::size_t n = keys.size();
  std::vector<std::int64_t> ids(n, 0);
  std::vector<std::uint8_t> known(n, 0);
  // Sorted and sent only for a look-up: most interns of a large write
  // skip it.
  std::optional<ProbedKeys> sent;
  // Each key probes the key's unique index on its own (the OFFSET keeps
  // the planner from joining the two whole). For a few thousand keys in a
  // dictionary of up to some hundred thousand rows the planner picks a hash
  // join, which reads and hashes the whole table at every look-up: about
  // twice the probes' cost at 40,000 terms, and growing with the memory
  // until the planner turns to the probes itself (at a million terms the
  // two cost alike).
  const std::string lookup = "SELECT k.i - 1, t.id FROM unnest($1) WITH ORDINALITY AS k(key, i) CROSS JOIN LATERAL "
                             "(SELECT id FROM " + table + " WHERE " + std::string(target.key_column) +
                             " = k.key OFFSET 0) t";
  auto look_up = [&](PGconn* c) -> Result<void> {
    if (!sent) sent = probed_in_byte_order(keys, target.key_type);
    KELNO_TRY(auto r, exec(c, lookup, {sent->values}, {array_of(target.key_type)}, PGRES_TUPLES_OK));
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      const auto at = text_integer(PQgetvalue(r.get(), i, 0));
      const auto id = text_integer(PQgetvalue(r.get(), i, 1));
      if (!at || !id || *at < 0 || static_cast<std::size_t>(*at) >= n)
        return std::unexpected(db_err("dictionary look-up: unreadable row"));
      const std::size_t key = sent->probed[static_cast<std::size_t>(*at)];
      ids[key] = *id;
      known[key] = 1;
    }
    return {};
  };
  std::atomic<int>& probes_due = copied_probes_due_.at(target.probes_slot);
  KELNO_TRY_VOID(on_connection([&](PGconn* c) -> Result<void> {
    // One id per key, in key order, as one insert row per key takes them.
    KELNO_TRY(auto reserved, reserve_ids(c, table, n, target.vanished, copied_sequences_.at(target.probes_slot)));
    const bool probing = probes_due.load(std::memory_order_relaxed) > 0;
    if (probing) {
      KELNO_TRY_VOID(look_up(c));
      const bool met_stored = std::find(known.begin(), known.end(), std::uint8_t{1}) != known.end();
      probes_due.store(met_stored ? kProbesAfterMeetingStored : probes_due.load(std::memory_order_relaxed) - 1,
                       std::memory_order_relaxed);
    }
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
    KELNO_TRY(auto rows, fresh_copy_rows(target.column_types.size(), fresh, reserved, row));
    const std::string names = "id," + std::string(target.columns);
    if (copy_in(c, "COPY " + table + "(" + names + ") FROM STDIN (FORMAT binary)", rows.finish())) {
      for (std::size_t i : fresh) {
        ids[i] = reserved[i];
        known[i] = 1;
      }
      return {};
    }
    if (PQstatus(c) == CONNECTION_BAD) return std::unexpected(pg_err(nullptr, c));
    // Another writer stored some of the keys meanwhile (or is storing them,
    // and the COPY waited for it and then met them), or, unprobed, some
    // were stored already.
    if (!probing) probes_due.store(kProbesAfterMeetingStored, std::memory_order_relaxed);
    KELNO_TRY(auto columns, fresh_columns(target.column_types, fresh, reserved, row));
    KELNO_TRY_VOID(insert_skipping_stored(c, table, names, target.key_column, target.column_types, columns));
    return look_up(c);
  }));
  KELNO_TRY_VOID(give_repeats_their_first_ids(keys, ids, known, target.vanished));
  return std::optional<std::vector<std::int64_t>>{std::move(ids)};
}

}  // namespace kelno::store::pg
