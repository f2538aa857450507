/*
 * Reads grains out of the `grains`, `entity_latest` and `heads` tables, one point lookup at a
 * time. A read by name first turns namespace, subject and relation into term ids, then finds the
 * head row and its record; a read by address or sequence number goes straight to the row. Decoding
 * compares the hash of the record with the address it is filed under, and egress runs only after
 * that, since the address covers the stored values. The plain byte reads skip the comparison and
 * leave it to their caller. Absence is an empty optional in some reads and a not_found error in
 * others, so the two must not be swapped carelessly.
 */
#include "store/recall/grain_lookup.hpp"

#include "core/authz/ns_scope.hpp"
#include "core/record/grain_reader.hpp"
#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"
#include "store/kelno.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/version_links.hpp"

namespace kelno::store {

namespace {

constexpr std::string_view kBlobByHash = "SELECT blob FROM grains WHERE hash = ?1";
constexpr std::string_view kBlobBySeq = "SELECT blob, hash FROM grains WHERE seq = ?1";
constexpr std::string_view kHasGrain = "SELECT 1 FROM grains WHERE hash = ?1";
// The head's address, and its record when the grain row exists.
constexpr std::string_view kHeadBlob =
    "SELECT e.hash, g.blob FROM entity_latest e LEFT JOIN grains g ON g.hash = e.hash "
    "WHERE e.ns=?1 AND e.s=?2 AND e.p=?3";
// The same through the head's sequence number, a rowid lookup instead of a
// walk of the address index; the row's own address is returned so that a
// head whose seq does not name its grain falls back to kHeadBlob.
constexpr std::string_view kHeadBlobBySeq =
    "SELECT e.hash, g.blob, g.hash FROM entity_latest e LEFT JOIN grains g ON g.seq = e.seq "
    "WHERE e.ns=?1 AND e.s=?2 AND e.p=?3";

// True when the row read through the head's seq is the grain the head names.
bool seq_names_head(const Row& row) {
  // get_if gives null for a NULL column as well as for one of another type. A seq that matches no
  // grain leaves column 2 NULL through the LEFT JOIN, so it counts as a mismatch and leads to the
  // lookup by address.
  const auto* head = std::get_if<Bytes>(&row.values[0]);
  const auto* found = std::get_if<Bytes>(&row.values[2]);
  return head != nullptr && found != nullptr && *head == *found;
}

// An empty result and a first column that yields no blob both become nullopt, so callers cannot
// tell the two apart.
std::optional<Bytes> first_blob(const std::vector<Row>& rows) {
  if (rows.empty()) return std::nullopt;
  return rows.front().blob(0);
}

// Term ids of (ns, s, p); none when any is unknown. Every lookup runs so that
// a backend failure is seen even after an unknown term.
Result<std::optional<std::array<std::int64_t, 3>>> key_ids(Kelno& store, std::string_view ns,
                                                           std::string_view subject,
                                                           std::string_view relation) {
  KELNO_TRY(auto n, store.term_lookup(ns));
  KELNO_TRY(auto s, store.term_lookup(subject));
  KELNO_TRY(auto p, store.term_lookup(relation));
  if (!n || !s || !p) return std::optional<std::array<std::int64_t, 3>>{};
  return std::optional<std::array<std::int64_t, 3>>{{*n, *s, *p}};
}

}  // namespace

SqlValue hash_param(const core::Hash& hash) { return pb(std::span<const std::uint8_t>(hash.bytes())); }

// A missing row is a not_found error here, not an empty result, and a row whose blob column holds
// something else is a storage error. blob_by_hash runs the same statement but reports both cases
// as nullopt.
Result<core::DeserializedGrain> get_stored(Kelno& store, const core::Hash& hash) {
  KELNO_TRY(auto rows, store.db().query_hot(kBlobByHash, {hash_param(hash)}));
  if (rows.empty()) return std::unexpected(core::KelnoError::not_found(hash));
  auto bytes = rows.front().blob(0);
  if (!bytes) return std::unexpected(core::KelnoError::storage("blob column not a blob"));
  return decode_stored(std::span<const std::uint8_t>(*bytes), hash);
}

Result<core::DeserializedGrain> get(Kelno& store, const core::Hash& hash) {
  KELNO_TRY(auto grain, get_stored(store, hash));
  KELNO_TRY_VOID(egress_one(store, std::nullopt, grain));
  return grain;
}

namespace {

// The stored record of the head of (ns, subject, relation).
Result<std::optional<StoredRecord>> head_record(Kelno& store, std::string_view ns, std::string_view subject,
                                         std::string_view relation) {
  // Checked before the dictionary is asked, so a namespace that is not exact is an error even when
  // the subject or relation is unknown.
  KELNO_TRY_VOID(core::require_exact_ns("latest", ns));
  KELNO_TRY(auto ids, key_ids(store, ns, subject, relation));
  // A term without an id cannot occur in a head row, so there is no head to look for.
  if (!ids) return std::optional<StoredRecord>{};
  // One statement for the head and its record: every statement outside a
  // transaction takes and drops the file's read lock.
  KELNO_TRY(auto rows, store.db().query_hot(kHeadBlobBySeq, {(*ids)[0], (*ids)[1], (*ids)[2]}));
  // No rows means the key has no head at all, because the LEFT JOIN keeps the head row even
  // without a grain; the second statement is then pointless. It runs only when a head exists and
  // its seq leads nowhere or to another grain. If the head names address A but its seq points at
  // the row of B, the first result carries B's blob and must be replaced.
  if (!rows.empty() && !seq_names_head(rows.front())) {
    // Assigns to the existing `rows`, so the code below reads whichever result was kept; both
    // statements put the head's address in column 0 and the blob in column 1.
    KELNO_TRY(rows, store.db().query_hot(kHeadBlob, {(*ids)[0], (*ids)[1], (*ids)[2]}));
  }
  if (rows.empty()) return std::optional<StoredRecord>{};
  const auto* hash_bytes = std::get_if<Bytes>(&rows.front().values[0]);
  if (hash_bytes == nullptr) return std::optional<StoredRecord>{};
  KELNO_TRY(auto h, core::Hash::try_from_bytes(std::span<const std::uint8_t>(*hash_bytes)));
  // The head names a grain whose row is gone. That is reported as not_found with the head's
  // address, so that it differs from a key that has no head.
  if (rows.front().is_null(1)) return std::unexpected(core::KelnoError::not_found(h));
  // Taken as a mutable pointer so that the bytes can be moved out of the row below instead of
  // copied.
  auto* blob = std::get_if<Bytes>(&rows.front().values[1]);
  if (blob == nullptr) return std::unexpected(core::KelnoError::storage("blob column not a blob"));
  // The bytes are not yet compared with `h`; whoever decodes the record does that.
  return std::optional<StoredRecord>{StoredRecord{h, std::move(*blob)}};
}

}  // namespace

Result<std::optional<core::DeserializedGrain>> latest_stored(Kelno& store, std::string_view ns,
                                                             std::string_view subject,
                                                             std::string_view relation) {
  KELNO_TRY(auto record, head_record(store, ns, subject, relation));
  if (!record) return std::optional<core::DeserializedGrain>{};
  // Checked against the address the head names, so a row holding other content is refused here.
  KELNO_TRY(auto grain, decode_stored(std::span<const std::uint8_t>(record->bytes), record->address));
  return std::optional<core::DeserializedGrain>{std::move(grain)};
}

Result<std::optional<core::DeserializedGrain>> latest(Kelno& store, std::string_view ns,
                                                      std::string_view subject,
                                                      std::string_view relation) {
  KELNO_TRY(auto grain, latest_stored(store, ns, subject, relation));
  if (grain) KELNO_TRY_VOID(egress_one(store, std::nullopt, *grain));
  return grain;
}

Result<std::optional<HeadRecord>> latest_record(Kelno& store, std::string_view ns, std::string_view subject,
                                                std::string_view relation) {
  // With egress engaged the record itself must not go out, since its bytes hold the values egress
  // may replace; the decoded grain from latest is returned instead. Otherwise decoding is left to
  // the caller, who has to use decode_stored with the record's address to get the same check.
  if (egress_engaged(store)) {
    KELNO_TRY(auto grain, latest(store, ns, subject, relation));
    if (!grain) return std::optional<HeadRecord>{};
    return std::optional<HeadRecord>{std::move(*grain)};
  }
  KELNO_TRY(auto record, head_record(store, ns, subject, relation));
  if (!record) return std::optional<HeadRecord>{};
  return std::optional<HeadRecord>{std::move(*record)};
}

Result<std::vector<std::pair<core::Hash, std::int64_t>>> heads(Kelno& store, std::string_view ns,
                                                               std::string_view subject,
                                                               std::string_view relation) {
  std::vector<std::pair<core::Hash, std::int64_t>> out;
  KELNO_TRY_VOID(core::require_exact_ns("heads", ns));
  KELNO_TRY(auto ids, key_ids(store, ns, subject, relation));
  if (!ids) return out;
  KELNO_TRY(auto rows, store.db().query("SELECT hash, created_at FROM heads WHERE ns=?1 AND s=?2 AND p=?3\n"
                                        "         ORDER BY created_at DESC, hash DESC",
                                        {(*ids)[0], (*ids)[1], (*ids)[2]}));
  for (const Row& row : rows) {
    auto bytes = row.blob(0);
    // A row whose address is too short or does not parse is left out and the remaining heads are
    // still returned; one bad row does not fail the call.
    if (!bytes || bytes->size() < 32) continue;
    auto h = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*bytes));
    if (!h) continue;
    // A created_at that is not an integer is reported as 0.
    out.emplace_back(*h, row.integer(1).value_or(0));
  }
  return out;
}

// Follows superseded_by from grain to grain and returns the last address reached. With A
// superseded by B and B by C, the rounds move A to B, then B to C, and the third finds no
// successor and returns C. Each round reads the link and the successor's record in one statement,
// so the link can be checked before it is followed.
Result<core::Hash> current_head(Kelno& store, const core::Hash& hash) {
  core::Hash at = hash;
  for (int steps = 0;;) {
    KELNO_TRY(auto rows, store.db().query("SELECT g.superseded_by, n.blob FROM grains g\n"
                                          "LEFT JOIN grains n ON n.hash = g.superseded_by WHERE g.hash = ?1",
                                          {hash_param(at)}));
    // No row for the address: it is returned unchanged, so an unknown `hash` comes back as its own
    // head rather than as an error.
    if (rows.empty()) return at;
    KELNO_TRY(auto next, link_address(rows.front(), 0, at, LinkColumn::SupersededBy));
    if (!next) return at;
    // A successor that was deleted still ends the chain, as it always has.
    auto record = rows.front().blob(1);
    if (!record) {
      // The link is checked before an address without a record is handed back; a failure there is
      // returned in place of the address.
      KELNO_TRY_VOID(check_vanished(store, at, LinkColumn::SupersededBy, *next));
      return *next;
    }
    // Must pass before `at` moves on, otherwise the walk would continue from a record that had not
    // been checked against the link.
    KELNO_TRY_VOID(check_successor_record(at, *next, std::span<const std::uint8_t>(*record)));
    at = *next;
    // The count goes up after the move, so completing the 64th move is already an error, while 63
    // moves still resolve. This bounds a loop such as A to B to A, and the error names the address
    // the walk began with.
    if (++steps >= kMaxChainSteps) return std::unexpected(core::KelnoError::supersession_cycle(hash));
  }
}

// Tells only that a row exists; its bytes are neither read nor checked.
Result<bool> has_grain(Db& db, const core::Hash& hash) {
  KELNO_TRY(auto rows, db.query_hot(kHasGrain, {hash_param(hash)}));
  return !rows.empty();
}

Result<std::optional<Bytes>> blob_by_hash(Db& db, const core::Hash& hash) {
  KELNO_TRY(auto rows, db.query_hot(kBlobByHash, {hash_param(hash)}));
  return first_blob(rows);
}

Result<std::optional<Bytes>> checked_blob_by_hash(Db& db, const core::Hash& hash) {
  KELNO_TRY(auto blob, blob_by_hash(db, hash));
  if (!blob) return blob;
  // Hashes the raw bytes without decoding them, so a record the decoder would reject can still be
  // compared with its address.
  const core::Hash computed(core::sha256(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size())));
  if (computed != hash) return std::unexpected(altered_record(hash.to_hex(), computed));
  return blob;
}

// A row whose blob column yields no blob counts as no record. A missing address column becomes
// empty bytes instead, which decode_stored later refuses because the length differs.
Result<std::optional<RowRecord>> record_by_seq(Db& db, std::int64_t seq) {
  KELNO_TRY(auto rows, db.query_hot(kBlobBySeq, {seq}));
  if (rows.empty()) return std::optional<RowRecord>{};
  auto blob = rows.front().blob(0);
  if (!blob) return std::optional<RowRecord>{};
  return std::optional<RowRecord>{RowRecord{std::move(*blob), rows.front().blob(1).value_or(Bytes{})}};
}

Result<std::optional<core::DeserializedGrain>> grain_by_seq(Db& db, std::int64_t seq) {
  KELNO_TRY(auto record, record_by_seq(db, seq));
  if (!record) return std::optional<core::DeserializedGrain>{};
  KELNO_TRY(auto grain, decode_stored(std::span<const std::uint8_t>(record->blob),
                                      std::span<const std::uint8_t>(record->hash)));
  return std::optional<core::DeserializedGrain>{std::move(grain)};
}

// Takes the row's address as hex text rather than a Hash, so that an address column of the wrong
// length can still be named in the message.
core::KelnoError altered_record(std::string_view row_address_hex, const core::Hash& computed) {
  return core::KelnoError::storage("integrity check failed for grain " + std::string(row_address_hex) +
                                   ": its stored record hashes to " + computed.to_hex() +
                                   " \xE2\x80\x94 the record was altered or damaged (verify() counts it as a "
                                   "hash mismatch)");
}

// The decoder's own error passes through unchanged; only a record that decodes under a different
// hash gets the altered_record message.
Result<core::DeserializedGrain> decode_stored(std::span<const std::uint8_t> record, const core::Hash& row_address) {
  KELNO_TRY(auto grain, core::deserialize_blob(record));
  if (grain.hash != row_address) return std::unexpected(altered_record(row_address.to_hex(), grain.hash));
  return grain;
}

Result<core::DeserializedGrain> decode_stored(std::span<const std::uint8_t> record,
                                              std::span<const std::uint8_t> row_address) {
  KELNO_TRY(auto grain, core::deserialize_blob(record));
  const auto& computed = grain.hash.bytes();
  // The sizes are compared first because this form of std::equal takes its length from the first
  // range alone: a longer row address would read past the end of the computed hash. An empty
  // address also fails here.
  if (row_address.size() != computed.size() || !std::equal(row_address.begin(), row_address.end(), computed.begin())) {
    return std::unexpected(altered_record(core::lower_hex(row_address), grain.hash));
  }
  return grain;
}

Result<core::DeserializedGrain> decode_row(std::span<const std::uint8_t> record,
                                           std::span<const std::uint8_t> row_address) {
  // Kept as a Result instead of using KELNO_TRY, since a decoding error has to be wrapped with the
  // row's address before it is returned.
  auto grain = core::deserialize_blob(record);
  if (!grain) {
    return std::unexpected(core::KelnoError::storage(
        "integrity check failed for grain " + core::lower_hex(row_address) + ": its stored record cannot be decoded (" +
        grain.error().to_string() + ") \xE2\x80\x94 the record was altered or damaged"));
  }
  const auto& computed = grain->hash.bytes();
  if (row_address.size() != computed.size() || !std::equal(row_address.begin(), row_address.end(), computed.begin())) {
    return std::unexpected(altered_record(core::lower_hex(row_address), grain->hash));
  }
  return grain;
}

// Takes term ids, not names, and answers only while the head of (ns, s, p) holds object `o`; a
// head with another object gives nullopt. The address is returned without looking for its grain.
// An address that does not parse is an error, not an absent head.
Result<std::optional<core::Hash>> head_hash_for_object(Db& db, std::int64_t ns, std::int64_t s,
                                                       std::int64_t p, std::int64_t o) {
  KELNO_TRY(auto rows, db.query("SELECT hash FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND o=?4",
                                {ns, s, p, o}));
  auto bytes = first_blob(rows);
  if (!bytes) return std::optional<core::Hash>{};
  KELNO_TRY(auto h, core::Hash::try_from_bytes(std::span<const std::uint8_t>(*bytes)));
  return std::optional<core::Hash>{h};
}

}  // namespace kelno::store
