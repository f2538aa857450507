/*
 * Builds SQL parameters, reads typed values out of result rows, and supplies the base behaviour of
 * the optional Db operations. Most of those defaults decline by returning false or an empty
 * optional inside a successful Result, so callers must tell "not offered" from both an error and
 * an empty answer. The rest are built on other virtual calls, so a backend that overrides one of
 * those changes them too.
 */
#include "store/db.hpp"

namespace kelno::store {

SqlValue pt(std::string_view text) { return std::string(text); }
SqlValue pi(std::int64_t value) { return value; }
SqlValue pb(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }
SqlValue pb(std::string_view bytes) {
  // Only the element type of the view changes; the length comes from size(), so zero bytes inside
  // the data are kept.
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return Bytes(p, p + bytes.size());
}

std::optional<Bytes> Row::blob(std::size_t i) const {
  if (i >= values.size()) return std::nullopt;
  if (const auto* b = std::get_if<Bytes>(&values[i])) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Row::integer(std::size_t i) const {
  if (i >= values.size()) return std::nullopt;
  if (const auto* v = std::get_if<std::int64_t>(&values[i])) return *v;
  return std::nullopt;
}

std::vector<std::int64_t> first_column_integers(const std::vector<Row>& rows) {
  std::vector<std::int64_t> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    // Rows without an integer are skipped, so positions in the result need not match the rows: 7,
    // NULL, 9 gives 7, 9.
    if (auto v = row.integer(0)) out.push_back(*v);
  }
  return out;
}

std::optional<std::string_view> Row::text(std::size_t i) const {
  if (i >= values.size()) return std::nullopt;
  if (const auto* v = std::get_if<std::string>(&values[i])) return std::string_view(*v);
  return std::nullopt;
}

std::optional<double> Row::real(std::size_t i) const {
  if (i >= values.size()) return std::nullopt;
  if (const auto* v = std::get_if<double>(&values[i])) return *v;
  return std::nullopt;
}

bool Row::is_null(std::size_t i) const {
  // An index past the end gives false, so false alone does not prove that the column exists.
  return i < values.size() && std::holds_alternative<std::nullptr_t>(values[i]);
}

KelnoError db_err(std::string_view text) { return KelnoError::storage(std::string(text)); }

KelnoError engine_out_of_memory() { return db_err("out of memory"); }

// The defaults of the optional capabilities: the store does that work itself.
Db::~Db() = default;

bool Db::begin_read() { return false; }

// Goes through the virtual call, so a backend that overrides only begin_read has that used here as
// well.
bool Db::begin_snapshot() { return begin_read(); }

void Db::end_read() {}

Result<std::optional<std::vector<Row>>> Db::query_split(std::string_view, const Params&, const SplitRead&) {
  return std::optional<std::vector<Row>>{};
}

Result<void> Db::execute_hot_all(std::span<HotStatement> statements) {
  for (HotStatement& s : statements) {
    // Parameters are moved out as each statement runs, so after a failure the span cannot simply
    // be run again: the earlier entries and the failing one have given theirs up.
    if (auto done = execute_hot(s.sql, std::move(s.params)); !done) return std::unexpected(std::move(done).error());
  }
  return {};
}

Result<bool> Db::insert_rows(const RowRun&) { return false; }

Result<std::optional<IntRun>> Db::query_hot_ints(std::string_view, Params, std::size_t) {
  return std::optional<IntRun>{};
}

Result<std::optional<IntRun>> Db::query_split_ints(std::string_view, const Params&, const SplitRead&, std::size_t) {
  return std::optional<IntRun>{};
}

Result<std::optional<std::int64_t>> Db::commit_version() {
  KELNO_TRY(auto rows, query_hot("PRAGMA data_version", {}));
  if (rows.empty()) return std::optional<std::int64_t>{};
  // A first column that is not an integer gives none, just as an empty result does.
  return rows.front().integer(0);
}

void Db::drain_log() {}

Result<std::optional<std::vector<std::int64_t>>> Db::intern_terms(std::span<const std::string>) {
  return std::optional<std::vector<std::int64_t>>{};
}

Result<std::optional<std::vector<std::int64_t>>> Db::scrub_unreferenced_terms(std::span<const std::int64_t>,
                                                                            std::string_view) {
  return std::optional<std::vector<std::int64_t>>{};
}

Result<std::optional<std::vector<std::int64_t>>> Db::intern_tokens(std::span<const std::string>) {
  return std::optional<std::vector<std::int64_t>>{};
}

Result<InternedIds> Db::intern_terms_and_tokens(std::span<const std::string> terms,
                                                std::span<const std::string> tokens) {
  InternedIds out;
  KELNO_TRY(out.terms, intern_terms(terms));
  // With no tokens, out.tokens stays none, which looks the same as a backend that declines. Terms
  // are asked for first, even when empty, and a failure on the tokens discards the term ids
  // already returned.
  if (!tokens.empty()) {
    KELNO_TRY(out.tokens, intern_tokens(tokens));
  }
  return out;
}

}  // namespace kelno::store
