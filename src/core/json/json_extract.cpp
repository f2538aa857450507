/*
 * Turns JSON values into checked C++ values, or into a JsonError whose wording is fixed here. An
 * expect_ function tests the kind and, on a mismatch, passes the describe_json text to
 * invalid_type; integers also go through integer_of and narrow, which add the range check. The
 * overloads for Json and for BufferedJson give the same wording, so a message does not show which
 * form was read. Errors built here carry no position; with_position_if_missing can add one later.
 * Object, array and field lookups return pointers into the value passed in, which must outlive
 * them.
 */
#include "core/json/json_extract.hpp"

#include <limits>
#include <type_traits>
#include <unordered_set>

#include "core/json/debug_quote.hpp"
#include "core/json/float_format.hpp"

namespace kelno::core {
namespace {

// The name goes in as it is, without escaping; only found string values pass through quote_debug.
std::string backticked(std::string_view name) {
  std::string out = "`";
  out.append(name).push_back('`');
  return out;
}

std::string integer_found(auto value) { return "integer `" + std::to_string(value) + "`"; }

// An integer of type T from either integer class; out of range is an
// invalid value naming the type.
template <class T>
JsonResult<T> narrow(std::variant<std::uint64_t, std::int64_t> v, std::string_view type_name) {
  return std::visit(
      [&](auto n) -> JsonResult<T> {
        // in_range compares by mathematical value across signed and unsigned types, so -1 is
        // refused for u64 instead of wrapping. 4294967296 read as u32 gives "invalid value:
        // integer `4294967296`, expected u32".
        if (std::in_range<T>(n)) return static_cast<T>(n);
        return std::unexpected(invalid_value(integer_found(n), type_name));
      },
      v);
}

template <class T>
JsonResult<T> integer_of(const Json& value, std::string_view type_name) {
  // The unsigned test must come first: is_number_integer is also true for unsigned numbers, and
  // reading one above the int64 maximum as signed would turn it negative.
  if (value.is_number_unsigned()) return narrow<T>(value.get<std::uint64_t>(), type_name);
  if (value.is_number_integer()) return narrow<T>(value.get<std::int64_t>(), type_name);
  // Floats end up here even when whole: 5.0 is an invalid type for an integer, not an invalid
  // value.
  return std::unexpected(invalid_type(describe_json(value), type_name));
}

template <class T>
JsonResult<T> integer_of(const BufferedJson& value, std::string_view type_name) {
  // A capture holds exactly one alternative, so here the order of the two tests does not matter.
  if (const auto* u = value.if_unsigned()) return narrow<T>(*u, type_name);
  if (const auto* i = value.if_signed()) return narrow<T>(*i, type_name);
  return std::unexpected(invalid_type(describe_json(value), type_name));
}

}  // namespace

// --- descriptions -------------------------------------------------------------

std::string describe_json_string(std::string_view text) { return "string " + quote_debug(text); }
// The message layout keeps ".0" on whole numbers, so a found 5.0 reads differently from the
// integer 5.
std::string describe_json_float(double value) { return "floating point `" + format_float_message(value) + "`"; }

std::string describe_json(const JsonNumber& value) {
  return std::visit(
      [](auto n) -> std::string {
        // n is taken by value, so decltype(n) is the plain alternative type and the comparison
        // with double works.
        if constexpr (std::is_same_v<decltype(n), double>) {
          return describe_json_float(n);
        } else {
          return integer_found(n);
        }
      },
      value);
}

std::string describe_json(const Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded: return "null";
    case value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case value_t::number_integer: return integer_found(value.get<std::int64_t>());
    case value_t::number_unsigned: return integer_found(value.get<std::uint64_t>());
    case value_t::number_float: return describe_json_float(value.get<double>());
    case value_t::string: return describe_json_string(value.get_ref<const std::string&>());
    // from_json captures binary data as an array, so "sequence" is what both forms of the value
    // report.
    case value_t::binary:
    case value_t::array: return "sequence";
    case value_t::object: return "map";
  }
  return "null";
}

// These texts must stay in step with the Json overload above, or the same input would give
// different messages depending on how it was read.
std::string describe_json(const BufferedJson& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool v) const { return v ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(std::uint64_t v) const { return integer_found(v); }
    std::string operator()(std::int64_t v) const { return integer_found(v); }
    std::string operator()(double v) const { return describe_json_float(v); }
    std::string operator()(const std::string& v) const { return describe_json_string(v); }
    std::string operator()(const BufferedJson::Array&) const { return "sequence"; }
    std::string operator()(const BufferedJson::Object&) const { return "map"; }
  };
  return std::visit(Visitor{}, value.storage());
}

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`". The unknown_field and
// unknown_variant messages handle an empty list themselves and do not reach "nothing".
std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return backticked(names[0]);
    case 2: return backticked(names[0]) + " or " + backticked(names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(backticked(names[i]));
  }
  return out;
}

// --- messages -----------------------------------------------------------------

JsonError missing_field(std::string_view key) { return JsonError("missing field " + backticked(key)); }
JsonError unknown_field(std::string_view key, std::span<const std::string_view> names) {
  return JsonError("unknown field " + backticked(key) + ", expected " +
                   (names.empty() ? std::string("there are no fields") : expected_names(names)));
}
JsonError duplicate_field(std::string_view key) { return JsonError("duplicate field " + backticked(key)); }

JsonError unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  if (names.empty()) return JsonError("unknown variant " + backticked(given) + ", there are no variants");
  return JsonError("unknown variant " + backticked(given) + ", expected " + expected_names(names));
}

// The span views the list's backing array, which lives until the call is over; the names are
// copied into the message before that.
JsonError unknown_variant(std::string_view given, std::initializer_list<std::string_view> names) {
  return unknown_variant(given, std::span<const std::string_view>(names.begin(), names.size()));
}

// For a value of the wrong kind. invalid_value below is for one of the right kind whose content is
// not acceptable, such as an integer out of range.
JsonError invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m.append(found).append(", expected ").append(expected);
  return JsonError(std::move(m));
}

JsonError invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m.append(found).append(", expected ").append(expected);
  return JsonError(std::move(m));
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(length);
  m.append(", expected ").append(expected);
  return JsonError(std::move(m));
}

// --- fields -------------------------------------------------------------------

JsonResult<const Json*> require_field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::unexpected(invalid_type(describe_json(obj), "a map"));
  const auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(missing_field(key));
  return &*it;
}

// The lenient counterpart of require_field: nullptr stands for an absent key and for a value that
// is no object, so a caller that must tell them apart has to check the kind first.
const Json* find_field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An absent key is a success holding nullptr, so callers must test the pointer as well as the
// result. The pointer is into members and is lost when that vector reallocates.
JsonResult<const BufferedJson*> find_unique_member(const BufferedJson::Object& members, std::string_view key) {
  const BufferedJson* found = nullptr;
  for (const auto& [k, v] : members) {
    // The scan goes on after a match, since a repeat may come later. Only repeats of the key asked
    // for are noticed.
    if (k != key) continue;
    if (found != nullptr) return std::unexpected(duplicate_field(key));
    found = &v;
  }
  return found;
}

JsonResult<void> check_no_duplicate_members(const BufferedJson::Object& members) {
  // The set holds views of the members' own keys, so nothing is copied; members is not changed
  // while it exists.
  std::unordered_set<std::string_view> seen;
  seen.reserve(members.size());
  for (const auto& member : members) {
    // The error names the key whose second occurrence comes first: for a, b, b, a it is b.
    if (!seen.insert(member.first).second) return std::unexpected(duplicate_field(member.first));
  }
  return {};
}

// --- kinds of a parsed value ---------------------------------------------------

JsonResult<const Json::object_t*> expect_object(const Json& value, std::string_view expected) {
  if (!value.is_object()) return std::unexpected(invalid_type(describe_json(value), expected));
  // The kind was checked above, so get_ptr does not yield null here.
  return value.get_ptr<const Json::object_t*>();
}

JsonResult<const Json::array_t*> expect_array(const Json& value, std::string_view expected) {
  if (!value.is_array()) return std::unexpected(invalid_type(describe_json(value), expected));
  return value.get_ptr<const Json::array_t*>();
}

JsonResult<std::string> expect_string(const Json& value, std::string_view expected) {
  if (!value.is_string()) return std::unexpected(invalid_type(describe_json(value), expected));
  return value.get<std::string>();
}

JsonResult<bool> expect_bool(const Json& value, std::string_view expected) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(describe_json(value), expected));
  return value.get<bool>();
}

JsonResult<double> expect_f64(const Json& value, std::string_view expected) {
  // Integers are accepted as doubles, with unsigned tested first as in integer_of. Above 2^53 the
  // conversion may round: 9007199254740993 becomes 9007199254740992.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::unexpected(invalid_type(describe_json(value), expected));
}

// The name is only message text and is not derived from the type, so the two must be changed
// together.
JsonResult<std::uint64_t> expect_u64(const Json& value) { return integer_of<std::uint64_t>(value, "u64"); }
JsonResult<std::uint32_t> expect_u32(const Json& value) { return integer_of<std::uint32_t>(value, "u32"); }
JsonResult<std::int64_t> expect_i64(const Json& value) { return integer_of<std::int64_t>(value, "i64"); }
JsonResult<std::int32_t> expect_i32(const Json& value) { return integer_of<std::int32_t>(value, "i32"); }

// --- kinds of a capture --------------------------------------------------------

JsonResult<std::string> expect_string(const BufferedJson& value, std::string_view expected) {
  // The string is copied out, so the result does not depend on the capture; the array and object
  // forms below return pointers into it.
  if (const auto* s = value.if_string()) return *s;
  return std::unexpected(invalid_type(describe_json(value), expected));
}

JsonResult<bool> expect_bool(const BufferedJson& value, std::string_view expected) {
  if (const auto* b = value.if_boolean()) return *b;
  return std::unexpected(invalid_type(describe_json(value), expected));
}

JsonResult<double> expect_f64(const BufferedJson& value, std::string_view expected) {
  // Takes the same three number classes as the Json overload, so an integer in the text is a valid
  // double here too.
  if (const auto* u = value.if_unsigned()) return static_cast<double>(*u);
  if (const auto* i = value.if_signed()) return static_cast<double>(*i);
  if (const auto* d = value.if_float()) return *d;
  return std::unexpected(invalid_type(describe_json(value), expected));
}

JsonResult<const BufferedJson::Array*> expect_array(const BufferedJson& value, std::string_view expected) {
  if (const auto* a = value.if_array()) return a;
  return std::unexpected(invalid_type(describe_json(value), expected));
}

// Repeated keys are still in the returned list. A caller that must refuse them uses
// find_unique_member for one key or check_no_duplicate_members for the whole object.
JsonResult<const BufferedJson::Object*> expect_object(const BufferedJson& value, std::string_view expected) {
  if (const auto* o = value.if_object()) return o;
  return std::unexpected(invalid_type(describe_json(value), expected));
}

// -1 is an integer, so it fails as an invalid value; "1" in quotes fails as an invalid type.
JsonResult<std::uint64_t> expect_u64(const BufferedJson& value) {
  return integer_of<std::uint64_t>(value, "u64");
}
JsonResult<std::uint32_t> expect_u32(const BufferedJson& value) {
  return integer_of<std::uint32_t>(value, "u32");
}
JsonResult<std::int64_t> expect_i64(const BufferedJson& value) { return integer_of<std::int64_t>(value, "i64"); }
JsonResult<std::int32_t> expect_i32(const BufferedJson& value) { return integer_of<std::int32_t>(value, "i32"); }

}  // namespace kelno::core
