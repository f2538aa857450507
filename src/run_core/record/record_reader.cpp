/*
 * Reads scalars, fixed-length arrays, decimal keys and enumeration variants from buffered JSON, as
 * building blocks for the field tables and templates of the header. The scalar readers forward to
 * the core checks under one common signature, which lets a table name them. `read_variant` turns a
 * name into its position in the caller's list, and `read_unit_variant` builds on it by refusing
 * data. A mismatch is returned as an error, not as a default value.
 */
#include "run_core/record/record_reader.hpp"

namespace kelno::run_core::record {

JsonError shape_error(const BufferedJson& value, std::string_view struct_name) {
  return core::invalid_type(core::describe_json(value), std::string("struct ") + std::string(struct_name));
}

JsonResult<std::string> read_string(const BufferedJson& value) { return core::expect_string(value); }
JsonResult<bool> read_bool(const BufferedJson& value) { return core::expect_bool(value); }
JsonResult<std::uint32_t> read_u32(const BufferedJson& value) { return core::expect_u32(value); }
JsonResult<std::uint64_t> read_u64(const BufferedJson& value) { return core::expect_u64(value); }
JsonResult<std::int64_t> read_i64(const BufferedJson& value) { return core::expect_i64(value); }

// Reads 64 bits first, then narrows; the range check matters only where `size_t` is smaller.
JsonResult<std::size_t> read_index(const BufferedJson& value) {
  auto n = core::expect_u64(value);
  if (!n) return std::unexpected(std::move(n).error());
  if (*n > std::numeric_limits<std::size_t>::max())
    return std::unexpected(core::invalid_value(core::describe_json(value), "usize"));
  return static_cast<std::size_t>(*n);
}

JsonResult<core::Json> read_json(const BufferedJson& value) { return value.to_json(); }

// The returned span points into `value`, which must outlive it.
JsonResult<std::span<const BufferedJson>> expect_tuple(const BufferedJson& value, std::size_t n) {
  const auto* elements = value.if_array();
  const std::string expected = "a tuple of size " + std::to_string(n);
  if (elements == nullptr) return std::unexpected(core::invalid_type(core::describe_json(value), expected));
  if (elements->size() < n) return std::unexpected(core::invalid_length(elements->size(), expected));
  if (elements->size() > n) return std::unexpected(core::invalid_length(elements->size(), "fewer elements in array"));
  return std::span<const BufferedJson>(*elements);
}

JsonResult<std::uint64_t> read_decimal_key(std::string_view key, std::uint64_t max, std::string_view type_name) {
  auto refuse = [&] { return std::unexpected(core::invalid_type(core::describe_json_string(key), type_name)); };
  // "0" passes but "07" does not, so two different texts cannot give the same key.
  if (key.empty() || (key.size() > 1 && key[0] == '0')) return refuse();
  std::uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return refuse();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` cannot pass `max` or wrap. With max 255 and n 25, digit 5
    // gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and is refused. The subtraction
    // needs a `max` of at least 9.
    if (n > (max - digit) / 10) return refuse();
    n = n * 10 + digit;
  }
  return n;
}

JsonResult<Variant> read_variant(const BufferedJson& value, std::span<const std::string_view> names) {
  auto index_of = [&](std::string_view name) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(core::unknown_variant(name, names));
  };
  if (const auto* name = value.if_string()) {
    auto i = index_of(*name);
    if (!i) return std::unexpected(std::move(i).error());
    return Variant{*i, nullptr};
  }
  if (const auto* members = value.if_object()) {
    if (members->size() != 1) return std::unexpected(core::invalid_value("map", "map with a single key"));
    auto i = index_of(members->front().first);
    if (!i) return std::unexpected(std::move(i).error());
    // The payload points into `value` and is non-null even when the member holds JSON null, which
    // tells this form from a bare string.
    return Variant{*i, &members->front().second};
  }
  return std::unexpected(core::invalid_type(core::describe_json(value), "string or map"));
}

JsonResult<std::size_t> read_unit_variant(const BufferedJson& value, std::span<const std::string_view> names) {
  auto v = read_variant(value, names);
  if (!v) return std::unexpected(std::move(v).error());
  // "Fired" and {"Fired": null} both pass here; {"Fired": 1} is refused.
  if (v->payload != nullptr && !v->payload->is_null())
    return std::unexpected(core::invalid_type(core::describe_json(*v->payload), "unit variant"));
  return v->index;
}

JsonError unit_given(std::string_view expected_kind) { return core::invalid_type("unit variant", expected_kind); }

}  // namespace kelno::run_core::record
