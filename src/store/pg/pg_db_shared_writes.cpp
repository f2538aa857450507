// What a batch write needs beside its transaction on a schema several
// processes write at once: sequence numbers taken apart from it, its grain
// rows written before the counter locks without storing a grain twice (its
// heads and latest entities: pg_db_entity_rows.cpp).
#include <algorithm>
#include <array>
#include <iterator>
#include <numeric>
#include <string>
#include <unordered_map>

#include "store/pg/array_param.hpp"
#include "store/pg/binds.hpp"
#include "store/pg/copy_in.hpp"
#include "store/pg/pg_db.hpp"
#include "store/pg/pg_err.hpp"
#include "store/write/grain_prep.hpp"

namespace kelno::store::pg {

namespace {

constexpr std::string_view kReserveSeqs = "UPDATE counters SET v = v + ?1 WHERE name = 'seq' RETURNING v";

// The two rows locked in the order every reservation locks them (hlc, op,
// then seq), the clock advanced by the rule of reserve_write.
constexpr std::string_view kReserveCommitOrder =
    "WITH locked(k) AS (SELECT name FROM counters WHERE name IN ('op','hlc') ORDER BY name FOR UPDATE) "
    "UPDATE counters SET v = CASE name WHEN 'op' THEN v + ?1 ELSE GREATEST(v + ?1, ?2 + ?1 - 1) END "
    "FROM locked WHERE name = locked.k RETURNING name, v";

// The columns a new grain row fills, with the type of each; the others
// (svt, superseded_by, supersedes) start NULL.
constexpr std::array<std::pair<std::string_view, Oid>, 13> kGrainColumns = {{
    {"seq", kInt8Oid}, {"hash", kByteaOid}, {"ns", kInt8Oid}, {"gtype", kInt8Oid}, {"created_at", kInt8Oid},
    {"s", kInt8Oid}, {"p", kInt8Oid}, {"o", kInt8Oid}, {"vf", kInt8Oid}, {"vt", kInt8Oid}, {"svf", kInt8Oid},
    {"text", kTextOid}, {"blob", kByteaOid},
}};

// Hands each field of one new grain row to `add` with its column's index
// in kGrainColumns, in that order.
template <class Add>
void each_grain_field(const GrainPrep& g, std::int64_t seq, Add&& add) {
  add(0, seq);
  add(1, std::span<const std::uint8_t>(g.hash.bytes()));
  add(2, g.ns_id);
  add(3, static_cast<std::int64_t>(g.gtype));
  add(4, g.created_at);
  add(5, g.s);
  add(6, g.p);
  add(7, g.o);
  add(8, g.vf);
  add(9, g.vt);
  add(10, g.created_at);
  add(11, g.text);
  add(12, std::span<const std::uint8_t>(g.blob));
}

// The COPY rows of the new grains, in `order`.
CopyRows new_grain_rows(std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs,
                        std::span<const std::size_t> order) {
  CopyRows rows;
  // Each field's length word and each integer's eight bytes, beside the
  // address, text and record.
  constexpr std::size_t kFixedRowBytes = 2 + 4 * kGrainColumns.size() + 8 * 10 + 32;
  std::size_t bytes = 0;
  for (const GrainPrep& g : preps) bytes += kFixedRowBytes + g.blob.size() + (g.text ? g.text->size() : 0);
  rows.reserve(bytes);
  for (std::size_t i : order) {
    rows.row(static_cast<std::uint16_t>(kGrainColumns.size()));
    each_grain_field(preps[i], seqs[i], [&](std::size_t, const auto& v) { rows.add(v); });
  }
  return rows;
}

// Runs one simple statement that returns no rows.
Result<void> run_simple(PGconn* c, const char* sql) {
  ResultPtr r(PQexec(c, sql));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return std::unexpected(pg_err(r.get(), c));
  return {};
}

}  // namespace

Result<std::optional<std::int64_t>> PgDb::reserve_seqs_apart(std::uint64_t n) {
  if (txn_ || n > static_cast<std::uint64_t>(INT64_MAX)) return std::optional<std::int64_t>{};
  const auto count = static_cast<std::int64_t>(n);
  KELNO_TRY(auto rows, query_hot(kReserveSeqs, {count}));
  if (rows.empty()) return std::optional<std::int64_t>{};
  const auto last = rows.front().integer(0);
  if (!last) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{*last - count + 1};
}

Result<CommitOrder> PgDb::reserve_commit_order(std::uint64_t n, std::int64_t clock_floor,
                                               std::span<const HotStatement> then) {
  if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(db_err(kIntegerRangeText));
  const auto count = static_cast<std::int64_t>(n);
  collection_stats_cache_.reset();
  std::vector<HotStatement> queries;
  queries.reserve(then.size() + 2);
  queries.push_back({kReserveCommitOrder, {count, clock_floor}});
  queries.push_back({kRetiredGeneration, {}});
  queries.insert(queries.end(), then.begin(), then.end());
  KELNO_TRY(auto answers, query_hot_many(queries));
  if (answers.size() != queries.size()) return std::unexpected(db_err("counters: short answer to the reservation"));
  KELNO_TRY_VOID(check_retired(answers[1]));
  std::optional<std::int64_t> op, hlc;
  for (const Row& r : answers.front()) {
    const auto name = r.text(0);
    const auto v = r.integer(1);
    if (!name || !v) continue;
    if (*name == "op") op = v;
    if (*name == "hlc") hlc = v;
  }
  CommitOrder order;
  order.answers.assign(std::make_move_iterator(answers.begin() + 2), std::make_move_iterator(answers.end()));
  if (!op || !hlc) {
    // A counter row is missing: the full reservation names what is missing.
    KELNO_TRY(auto range, reserve_write(0, n, n, clock_floor, 0));
    if (!range) return std::unexpected(db_err("counters rows missing"));
    order.first_op = range->first_op_seq;
    order.first_hlc = range->first_hlc;
    KELNO_TRY(order.answers, query_hot_many(then));
    return order;
  }
  order.first_op = *op - count + 1;
  order.first_hlc = *hlc - std::max<std::int64_t>(count - 1, 0);
  return order;
}

Result<std::vector<std::uint8_t>> PgDb::insert_new_grains(std::span<const GrainPrep> preps,
                                                           std::span<const std::int64_t> seqs) {
  std::vector<std::uint8_t> inserted(preps.size(), 0);
  if (preps.empty()) return inserted;
  // In address order, so that two writers meeting on several addresses
  // meet on the first of them and the later one waits without holding an
  // address the earlier one will wait for.
  std::vector<std::size_t> order(preps.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return preps[a].hash < preps[b].hash; });
  std::string names;
  for (std::size_t j = 0; j < kGrainColumns.size(); ++j) names += (j > 0 ? "," : "") + std::string(kGrainColumns[j].first);
  const std::string table = "\"" + layout_.schema_for("grains") + "\".grains";
  // Encoded before the connection is asked for, which waits until the rows
  // written before have been sent: the encoding goes on meanwhile, not
  // while the server waits for it.
  std::optional<CopyRows> rows;
  entity_draft_.reset();
  if (txn_) {
    rows = new_grain_rows(preps, seqs, order);
    // The heads and latest entities of the same grains too, for the batch's
    // next step, in case all of them go in.
    entity_draft_ = draft_entity_rows(preps, seqs);
  }
  KELNO_TRY_VOID(on_connection([&](PGconn* c) -> Result<void> {
    if (txn_) {
      KELNO_TRY(bool copied, copy_new_grains(c, table, names, *rows));
      if (copied) {
        std::fill(inserted.begin(), inserted.end(), std::uint8_t{1});
        return {};
      }
      entity_draft_.reset();
    }
    return insert_unstored_grains(c, table, names, preps, seqs, order, inserted);
  }));
  return inserted;
}

// A plain COPY costs the server about half the insert that skips stored
// addresses, and the batch has checked that none of its grains was stored
// (inside its transaction, or, for a batch that met none stored, before
// it). Only a writer storing one of them since (or still storing it, which
// the COPY waits for) makes the COPY fail; a savepoint then takes back just
// the COPY, and the insert that skips stored addresses runs instead. Rows go
// in the same address order either way.
Result<bool> PgDb::copy_new_grains(PGconn* c, const std::string& table, const std::string& names, CopyRows& rows) {
  // The savepoint opens the COPY's query: one round trip for both.
  auto copied = copy_in(c, "SAVEPOINT kelno_new_grains; COPY " + table + "(" + names + ") FROM STDIN (FORMAT binary)",
                        rows.finish());
  if (copied) {
    KELNO_TRY_VOID(run_simple(c, "RELEASE SAVEPOINT kelno_new_grains"));
    return true;
  }
  if (PQstatus(c) == CONNECTION_BAD || !is_unique_violation(copied.error())) return std::unexpected(copied.error());
  KELNO_TRY_VOID(run_simple(c, "ROLLBACK TO SAVEPOINT kelno_new_grains"));
  KELNO_TRY_VOID(run_simple(c, "RELEASE SAVEPOINT kelno_new_grains"));
  return false;
}

Result<void> PgDb::insert_unstored_grains(PGconn* c, const std::string& table, const std::string& names,
                                          std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs,
                                          std::span<const std::size_t> order, std::vector<std::uint8_t>& inserted) {
  std::vector<ArrayParam> columns;
  columns.reserve(kGrainColumns.size());
  for (const auto& column : kGrainColumns) columns.emplace_back(column.second);
  for (std::size_t i : order) {
    each_grain_field(preps[i], seqs[i], [&](std::size_t j, const auto& v) { columns[j].add(v); });
  }
  std::string arrays;
  for (std::size_t j = 0; j < kGrainColumns.size(); ++j) arrays += (j > 0 ? ",$" : "$") + std::to_string(j + 1);
  const std::string sql = "INSERT INTO " + table + "(" + names + ") SELECT " + names + " FROM unnest(" + arrays +
                          ") AS u(" + names + ") ORDER BY hash ON CONFLICT (hash) DO NOTHING RETURNING seq";
  std::vector<std::string> values;
  values.reserve(columns.size());
  for (const ArrayParam& a : columns) values.push_back(a.finish());
  std::vector<const char*> pointers;
  std::vector<int> lengths;
  std::vector<Oid> types;
  for (std::size_t j = 0; j < values.size(); ++j) {
    pointers.push_back(values[j].data());
    lengths.push_back(static_cast<int>(values[j].size()));
    types.push_back(array_of(kGrainColumns[j].second));
  }
  const std::vector<int> formats(values.size(), 1);
  std::unordered_map<std::int64_t, std::size_t> at_seq;
  for (std::size_t i = 0; i < seqs.size(); ++i) at_seq.emplace(seqs[i], i);
  ResultPtr r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), types.data(), pointers.data(),
                           lengths.data(), formats.data(), 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return std::unexpected(pg_err(r.get(), c));
  for (int row = 0; row < PQntuples(r.get()); ++row) {
    const auto seq = text_integer(PQgetvalue(r.get(), row, 0));
    if (!seq) return std::unexpected(db_err("new grains: unreadable seq"));
    if (auto it = at_seq.find(*seq); it != at_seq.end()) inserted[it->second] = 1;
  }
  return {};
}

namespace {

// Probed one address at a time while the memory holds at least this many
// grains per address looked up; below that, the whole table is read once.
constexpr std::int64_t kGrainsPerAddressProbed = 8;

// Which of a batch's addresses are stored, in one statement of either of
// two forms, picked by the memory's seq counter (how many grains it has
// handed seqs to) against the number of addresses. Reading the whole table
// against a hash of the addresses costs the server in proportion to the
// memory; probing the address index once per address (the OFFSET keeps
// the planner from joining the two whole), in proportion to the addresses.
// Left to itself the planner still reads the whole table at tens of
// thousands of grains: at 20,000 grains 512 addresses cost 3.0 ms that way
// against 1.3 probed, and 2,000 cost 4.3 against 3.9; at 2,000 grains 1,488
// cost 2.6 read against 4.0 probed. Each form's condition is evaluated
// once, before it reads a row, and exactly one of the two holds; a memory
// without the counter row reads the table.
std::string stored_among_sql(const std::string& grains, const std::string& counters) {
  const std::string grain_count = "COALESCE((SELECT v FROM " + counters + " WHERE name = 'seq'), 0)";
  return "SELECT g.hash FROM " + grains + " g WHERE g.hash = ANY($1) AND " + grain_count +
         " < $2 UNION ALL SELECT t.hash FROM unnest($1) AS k(h) CROSS JOIN LATERAL (SELECT hash FROM " + grains +
         " WHERE hash = k.h OFFSET 0) t WHERE " + grain_count + " >= $2";
}

}  // namespace

Result<std::unordered_set<core::Hash>> PgDb::stored_among(std::span<const core::Hash> hashes) {
  std::unordered_set<core::Hash> out;
  if (hashes.empty()) return out;
  // In address order, so that probes walk the index from one end to the
  // other.
  std::vector<core::Hash> sorted(hashes.begin(), hashes.end());
  std::sort(sorted.begin(), sorted.end());
  ArrayParam addresses(kByteaOid);
  for (const core::Hash& h : sorted) addresses.add(std::span<const std::uint8_t>(h.bytes()));
  std::string probed_from;
  put_be64(probed_from, static_cast<std::int64_t>(hashes.size()) * kGrainsPerAddressProbed);
  const std::array<std::string, 2> values{addresses.finish(), std::move(probed_from)};
  const std::string sql = stored_among_sql("\"" + layout_.schema_for("grains") + "\".grains",
                                           "\"" + layout_.schema_for("counters") + "\".counters");
  const std::array<const char*, 2> pointers{values[0].data(), values[1].data()};
  const std::array<int, 2> lengths{static_cast<int>(values[0].size()), static_cast<int>(values[1].size())};
  const std::array<int, 2> formats{1, 1};
  const std::array<Oid, 2> types{array_of(kByteaOid), kInt8Oid};
  KELNO_TRY_VOID(on_connection([&](PGconn* c) -> Result<void> {
    ResultPtr r(PQexecParams(c, sql.c_str(), 2, types.data(), pointers.data(), lengths.data(), formats.data(), 1));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return std::unexpected(pg_err(r.get(), c));
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      KELNO_TRY(auto h, core::Hash::try_from_bytes(std::string_view(PQgetvalue(r.get(), row, 0),
                                                                    static_cast<std::size_t>(PQgetlength(r.get(), row, 0)))));
      out.insert(h);
    }
    return {};
  }));
  return out;
}

Result<std::vector<Row>> PgDb::latest_heads_among(
    std::span<const std::tuple<std::int64_t, std::int64_t, std::int64_t>> keys) {
  std::vector<Row> out;
  if (keys.empty()) return out;
  std::array<ArrayParam, 3> columns{ArrayParam(kInt8Oid), ArrayParam(kInt8Oid), ArrayParam(kInt8Oid)};
  for (const auto& [ns, s, p] : keys) {
    columns[0].add(ns);
    columns[1].add(s);
    columns[2].add(p);
  }
  std::array<std::string, 3> values;
  std::array<const char*, 3> pointers{};
  std::array<int, 3> lengths{};
  const std::array<int, 3> formats{1, 1, 1};
  const Oid type = array_of(kInt8Oid);
  const std::array<Oid, 3> types{type, type, type};
  for (std::size_t i = 0; i < 3; ++i) {
    values[i] = columns[i].finish();
    pointers[i] = values[i].data();
    lengths[i] = static_cast<int>(values[i].size());
  }
  const std::string sql = "SELECT e.ns, e.s, e.p, h.created_at, h.hash FROM unnest($1::int8[],$2::int8[],$3::int8[]) "
                          "AS k(ns,s,p) JOIN \"" + layout_.schema_for("entity_latest") +
                          "\".entity_latest e ON e.ns=k.ns AND e.s=k.s AND e.p=k.p JOIN \"" +
                          layout_.schema_for("heads") +
                          "\".heads h ON h.ns=e.ns AND h.s=e.s AND h.p=e.p AND h.seq=e.seq";
  KELNO_TRY_VOID(on_connection([&](PGconn* c) -> Result<void> {
    ResultPtr r(PQexecParams(c, sql.c_str(), 3, types.data(), pointers.data(), lengths.data(), formats.data(), 1));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return std::unexpected(pg_err(r.get(), c));
    KELNO_TRY(out, decode_rows(r.get()));
    return {};
  }));
  return out;
}

bool PgDb::lost_to_deadlock(const KelnoError& e) const { return is_deadlock(e) || is_ids_retired(e); }

Result<void> PgDb::apart(const std::function<Result<void>()>& work) {
  if (!apart_) return std::unexpected(db_err("no connection kept beside the transaction"));
  // The checkout moves, not the connection it holds, which the helper
  // thread sending the transaction's rows keeps using meanwhile. With no
  // transaction in view every statement goes on the kept connection and
  // nothing settles the pending writes. The transaction is back in view
  // however `work` ends.
  struct Parked {
    std::optional<Checkout>& txn;
    std::optional<Checkout> held;
    explicit Parked(std::optional<Checkout>& t) : txn(t) {
      if (!txn) return;
      held.emplace(std::move(*txn));
      txn.reset();
    }
    ~Parked() {
      if (held) txn.emplace(std::move(*held));
    }
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
  } parked(txn_);
  return work();
}

}  // namespace kelno::store::pg
