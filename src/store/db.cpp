#include "store/db.hpp"

namespace kelno::store {

SqlValue pt(std::string_view text) { return std::string(text); }
SqlValue pi(std::int64_t value) { return value; }
SqlValue pb(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }
SqlValue pb(std::string_view bytes) {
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
  return i < values.size() && std::holds_alternative<std::nullptr_t>(values[i]);
}

KelnoError db_err(std::string_view text) { return KelnoError::storage(std::string(text)); }

KelnoError engine_out_of_memory() { return db_err("out of memory"); }

}  // namespace kelno::store
