#pragma once
// The one reader of every run-model record. A record is a table of fields in
// declaration order; it reads from
// - an object: members matched by exact name, unknown members skipped, a
//   repeated one "duplicate field `x`", then each field that was not seen
//   defaulted or refused with "missing field `x`" in declaration order;
// - a positional array of the field values in declaration order: at the end
//   of the array a field that has a default (or is `Optional`) takes it and
//   any other fails with "invalid length {its position}, expected struct X
//   with K elements"; more elements than fields is "invalid length N,
//   expected fewer elements in array".
// A member the record does not know is skipped, set aside in order of
// encounter for a reader that takes the leftovers (a flattened body), or
// refused at once with "unknown field `x`, expected {the known names}".
// Enumerations read from the variant name as a string or from an object whose
// single member is the variant name (a unit variant's value must be null).
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_extract.hpp"
#include "core/json/json_value.hpp"

namespace kelno::run_core::record {

using core::BufferedJson;
using core::JsonError;
using core::JsonResult;

// What the reader does with a field the input does not hold.
enum class Missing : std::uint8_t {
  Refuse,   // required in both forms
  Default,  // the record's initial value, in both forms
  Absent,   // an optional: may be left out of an object, not out of an array
  Optional,  // an optional that may also be left off the end of an array
};

// What the reader does with an object member whose name no field has.
enum class Unknown : std::uint8_t {
  Skip,
  SetAside,  // kept for the caller, in order of encounter
  Refuse,    // "unknown field `x`, expected ..."
};

using SetAside = std::vector<const core::BufferedJson::Member*>;

template <class T>
struct Field {
  std::string_view name;
  Missing missing;
  JsonResult<void> (*read)(const BufferedJson&, T&);
};

namespace detail {
template <class C, class M>
C owner_of(M C::*);
}  // namespace detail

// A field read by `Reader` (a function BufferedJson -> JsonResult<V>) into
// the data member `Member`.
template <auto Member, auto Reader>
constexpr auto field(std::string_view name, Missing missing = Missing::Refuse) {
  using C = decltype(detail::owner_of(Member));
  return Field<C>{name, missing, +[](const BufferedJson& v, C& out) -> JsonResult<void> {
                    auto r = Reader(v);
                    if (!r) return std::unexpected(std::move(r).error());
                    out.*Member = std::move(*r);
                    return {};
                  }};
}

JsonError shape_error(const BufferedJson& value, std::string_view struct_name);

// "unknown field `key`, expected ..." listing the field names in declaration
// order ("there are no fields" for a record without any).
template <class T>
JsonError unknown_field(std::string_view key, std::span<const Field<T>> fields) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  return core::unknown_field(key, names);
}

// `aside` receives the unknown members under Unknown::SetAside; it must
// outlive nothing but the call's use of `value`.
template <class T>
JsonResult<T> read_struct(const BufferedJson& value, std::string_view struct_name,
                          std::span<const Field<T>> fields, T out = T{}, Unknown unknown = Unknown::Skip,
                          SetAside* aside = nullptr) {
  if (const auto* members = value.if_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& member_entry : *members) {
      const auto& [key, member] = member_entry;
      bool known = false;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (seen[i]) return std::unexpected(core::duplicate_field(key));
        seen[i] = true;
        known = true;
        auto r = fields[i].read(member, out);
        if (!r) return std::unexpected(std::move(r).error());
        break;
      }
      if (known) continue;
      if (unknown == Unknown::Refuse) return std::unexpected(unknown_field<T>(key, fields));
      if (unknown == Unknown::SetAside && aside != nullptr) aside->push_back(&member_entry);
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].missing == Missing::Refuse)
        return std::unexpected(core::missing_field(fields[i].name));
    return out;
  }
  if (const auto* elements = value.if_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= elements->size()) {
        if (fields[i].missing == Missing::Default || fields[i].missing == Missing::Optional) continue;
        return std::unexpected(core::invalid_length(
            i, std::string("struct ") + std::string(struct_name) + " with " + std::to_string(fields.size()) +
                   " elements"));
      }
      auto r = fields[i].read((*elements)[i], out);
      if (!r) return std::unexpected(std::move(r).error());
    }
    if (elements->size() > fields.size())
      return std::unexpected(core::invalid_length(elements->size(), "fewer elements in array"));
    return out;
  }
  return std::unexpected(shape_error(value, struct_name));
}

template <class T, std::size_t N>
JsonResult<T> read_struct(const BufferedJson& value, std::string_view struct_name,
                          const std::array<Field<T>, N>& fields, T out = T{}, Unknown unknown = Unknown::Skip,
                          SetAside* aside = nullptr) {
  return read_struct<T>(value, struct_name, std::span<const Field<T>>(fields), std::move(out), unknown, aside);
}

// --- scalars -------------------------------------------------------------

JsonResult<std::string> read_string(const BufferedJson& value);
JsonResult<bool> read_bool(const BufferedJson& value);
JsonResult<std::uint32_t> read_u32(const BufferedJson& value);
JsonResult<std::uint64_t> read_u64(const BufferedJson& value);
JsonResult<std::int64_t> read_i64(const BufferedJson& value);
// A position in a plan's node or edge list.
JsonResult<std::size_t> read_index(const BufferedJson& value);
// Any value, kept as it is.
JsonResult<core::Json> read_json(const BufferedJson& value);

// null (or, in an object, a missing member) is absent.
template <auto Reader>
auto read_optional(const BufferedJson& value)
    -> JsonResult<std::optional<typename decltype(Reader(value))::value_type>> {
  using V = typename decltype(Reader(value))::value_type;
  if (value.is_null()) return std::optional<V>{};
  auto r = Reader(value);
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional<V>(std::move(*r));
}

// An array, each element read by `Reader`.
template <auto Reader>
auto read_list(const BufferedJson& value) -> JsonResult<std::vector<typename decltype(Reader(value))::value_type>> {
  using V = typename decltype(Reader(value))::value_type;
  auto arr = core::expect_array(value);
  if (!arr) return std::unexpected(std::move(arr).error());
  std::vector<V> out;
  out.reserve((*arr)->size());
  for (const auto& element : **arr) {
    auto r = Reader(element);
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// An array of exactly N elements, read as a tuple-like pair or triple by
// `Reader` on the element span.
JsonResult<std::span<const BufferedJson>> expect_tuple(const BufferedJson& value, std::size_t n);

// An object with text keys, each member value read by `Reader`. A repeated
// key is "duplicate field".
template <auto Reader>
auto read_text_map(const BufferedJson& value)
    -> JsonResult<std::map<std::string, typename decltype(Reader(value))::value_type>> {
  using V = typename decltype(Reader(value))::value_type;
  auto obj = core::expect_object(value);
  if (!obj) return std::unexpected(std::move(obj).error());
  std::map<std::string, V> out;
  for (const auto& [key, member] : **obj) {
    auto r = Reader(member);
    if (!r) return std::unexpected(std::move(r).error());
    if (!out.emplace(key, std::move(*r)).second) return std::unexpected(core::duplicate_field(key));
  }
  return out;
}

// A decimal member name as an unsigned key of at most `max`: digits only,
// no sign, no leading zero.
JsonResult<std::uint64_t> read_decimal_key(std::string_view key, std::uint64_t max, std::string_view type_name);

// An object whose member names are decimal keys of the type K.
template <class K, auto Reader>
auto read_number_map(const BufferedJson& value)
    -> JsonResult<std::map<K, typename decltype(Reader(value))::value_type>> {
  using V = typename decltype(Reader(value))::value_type;
  static_assert(std::is_same_v<K, std::uint32_t> || std::is_same_v<K, std::size_t>);
  constexpr std::string_view type_name = std::is_same_v<K, std::uint32_t> ? "u32" : "usize";
  auto obj = core::expect_object(value);
  if (!obj) return std::unexpected(std::move(obj).error());
  std::map<K, V> out;
  for (const auto& [key, member] : **obj) {
    auto k = read_decimal_key(key, static_cast<std::uint64_t>(std::numeric_limits<K>::max()), type_name);
    if (!k) return std::unexpected(std::move(k).error());
    auto r = Reader(member);
    if (!r) return std::unexpected(std::move(r).error());
    if (!out.emplace(static_cast<K>(*k), std::move(*r)).second)
      return std::unexpected(core::duplicate_field(key));
  }
  return out;
}

// --- enumerations --------------------------------------------------------

// The variant named by a string or by a single-member object. `unit` tells
// for each name whether the variant is a unit one; the payload of a
// non-unit variant is returned for its own reader (nullptr for a string).
struct Variant {
  std::size_t index;
  const BufferedJson* payload;  // nullptr when given as a bare string
};
JsonResult<Variant> read_variant(const BufferedJson& value, std::span<const std::string_view> names);

// An enumeration of unit variants only, E's values 0..names.size()-1 in
// declaration order.
JsonResult<std::size_t> read_unit_variant(const BufferedJson& value, std::span<const std::string_view> names);

template <class E, std::size_t N>
JsonResult<E> read_unit_enum(const BufferedJson& value, const std::array<std::string_view, N>& names) {
  auto i = read_unit_variant(value, std::span<const std::string_view>(names));
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<E>(*i);
}

// "invalid type: unit variant, expected struct variant" and the like, for a
// variant that needs data but was named by a bare string.
JsonError unit_given(std::string_view expected_kind);

}  // namespace kelno::run_core::record
