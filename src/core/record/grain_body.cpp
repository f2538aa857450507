/*
 * Turns field values into the sorted MessagePack map of a record body. The named put operations
 * first build a MsgValue, with texts normalised to NFC and JSON run through convert, and then meet
 * in put, which compacts the name and stores the entry. A value that cannot be converted does not
 * stop the caller: a placeholder is stored and fail records the error. The body is therefore fit
 * for use only while error() is empty.
 */
#include "core/record/grain_body.hpp"

#include <algorithm>

#include "core/record/field_map.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core {
namespace {

// Deeper than this no free-form value can pass the record's nesting limit,
// so conversion stops there with the same error instead of recursing on.
constexpr int kMaxConversionDepth = 256;

// The wording matches the reader's guard, so the nesting error reads the same on both sides.
KelnoError too_deep() { return KelnoError::format("msgpack nesting too deep"); }

// Recursive conversion. The root has depth 0 and only containers are tested, so 256 nested
// containers pass and a 257th fails. compact_keys reaches no further than the root, because both
// recursive calls pass false; a root array therefore has no keys compacted, not even those of
// objects directly inside it.
Result<MsgValue> convert(const nlohmann::json& value, int depth, bool compact_keys) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: return MsgValue::nil();
    case Type::boolean: return MsgValue::boolean(value.get<bool>());
    // Unsigned and signed integers take separate paths so that values above 2^63 - 1 keep their
    // magnitude.
    case Type::number_unsigned: return MsgValue::uint(value.get<std::uint64_t>());
    case Type::number_integer: return MsgValue::sint(value.get<std::int64_t>());
    case Type::number_float: return MsgValue::f64(value.get<double>());
    case Type::string: {
      KELNO_TRY(std::string s, nfc_string(value.get_ref<const std::string&>()));
      return MsgValue::text(std::move(s));
    }
    case Type::binary: {
      const auto& b = value.get_binary();
      return MsgValue::binary(std::vector<std::uint8_t>(b.begin(), b.end()));
    }
    case Type::array: {
      if (depth >= kMaxConversionDepth) return std::unexpected(too_deep());
      MsgArray out;
      out.reserve(value.size());
      for (const auto& element : value) {
        KELNO_TRY(MsgValue v, convert(element, depth + 1, false));
        out.push_back(std::move(v));
      }
      return MsgValue::array(std::move(out));
    }
    case Type::object: {
      if (depth >= kMaxConversionDepth) return std::unexpected(too_deep());
      // The object iterates in byte order of its original keys; msg_map_from
      // keeps the last of equal keys, so the later original key wins.
      std::vector<std::pair<std::string, MsgValue>> pairs;
      pairs.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        KELNO_TRY(std::string key, nfc_string(it.key()));
        // Compaction follows normalisation because the table compares whole keys byte for byte; a
        // decomposed spelling would not match its entry.
        if (compact_keys) key = std::string(compact_field(key));
        KELNO_TRY(MsgValue v, convert(it.value(), depth + 1, false));
        pairs.emplace_back(std::move(key), std::move(v));
      }
      return MsgValue::map(msg_map_from(std::move(pairs)));
    }
  }
  return MsgValue::nil();
}

}  // namespace

// The error travels up through convert by KELNO_TRY, so one bad text or key fails the whole JSON
// value.
Result<std::string> nfc_string(std::string_view text) {
  auto out = to_nfc(text);
  if (!out) return std::unexpected(KelnoError::format("text is not valid UTF-8"));
  return std::move(*out);
}

Result<MsgValue> json_to_msgpack(const nlohmann::json& value) { return convert(value, 0, false); }

Result<MsgValue> json_to_msgpack_with_key_compaction(const nlohmann::json& value) {
  return convert(value, 0, true);
}

void GrainBody::put_text(std::string_view name, std::string_view value) { put(name, text(value)); }

void GrainBody::put_text_list(std::string_view name, std::span<const std::string> texts) {
  put(name, text_list(texts));
}

void GrainBody::put_bool(std::string_view name, bool value) { put(name, MsgValue::boolean(value)); }
void GrainBody::put_i64(std::string_view name, std::int64_t value) { put(name, MsgValue::sint(value)); }
void GrainBody::put_u64(std::string_view name, std::uint64_t value) { put(name, MsgValue::uint(value)); }
void GrainBody::put_f64(std::string_view name, double value) { put(name, MsgValue::f64(value)); }
void GrainBody::put_nil(std::string_view name) { put(name, MsgValue::nil()); }

// The bytes are copied, so the span need not outlive the call.
void GrainBody::put_binary(std::string_view name, std::span<const std::uint8_t> bytes) {
  put(name, MsgValue::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

void GrainBody::put_json(std::string_view name, const nlohmann::json& value) {
  put(name, json(value));
}

void GrainBody::put_json_compacted(std::string_view name, const nlohmann::json& value) {
  put(name, json_compacted(value));
}

// The value argument is complete before this runs, so a failed conversion still leaves an entry
// holding the placeholder.
void GrainBody::put(std::string_view name, MsgValue value) {
  msg_map_put(map_, std::string(compact_field(name)), std::move(value));
}

// A full name passed here would sit beside its own short key as a second entry, and the reader
// would expand both to one name.
void GrainBody::put_key(std::string key, MsgValue value) {
  msg_map_put(map_, std::move(key), std::move(value));
}

// No compaction is applied to the argument: a full name that has a short key is not found.
bool GrainBody::contains_key(std::string_view key) const { return msg_map_find(map_, key) != nullptr; }

MsgValue GrainBody::text(std::string_view value) {
  auto s = nfc_string(value);
  if (!s) {
    fail(std::move(s).error());
    return MsgValue::text({});
  }
  return MsgValue::text(std::move(*s));
}

// An empty span gives an empty array, not nil. A bad element becomes an empty text, so the list
// keeps its length.
MsgValue GrainBody::text_list(std::span<const std::string> texts) {
  MsgArray out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(text(t));
  return MsgValue::array(std::move(out));
}

MsgValue GrainBody::json(const nlohmann::json& value) {
  auto v = json_to_msgpack(value);
  if (!v) {
    fail(std::move(v).error());
    return MsgValue::nil();
  }
  return std::move(*v);
}

MsgValue GrainBody::json_compacted(const nlohmann::json& value) {
  auto v = json_to_msgpack_with_key_compaction(value);
  if (!v) {
    fail(std::move(v).error());
    return MsgValue::nil();
  }
  return std::move(*v);
}

MsgValue GrainBody::data_keyed_map(std::vector<std::pair<std::string, MsgValue>> entries) {
  // Order by the keys as given first, so that of two keys normalising alike
  // the later one wins whatever order the caller listed them in.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Example: "e" plus a combining acute is 65 CC 81 and the composed letter is C3 A9. The first
  // sorts earlier, both become C3 A9, and msg_map_from keeps the later entry, the one given
  // composed.
  for (auto& [key, value] : entries) {
    auto s = nfc_string(key);
    if (!s) {
      fail(std::move(s).error());
      // The key stays unnormalised, which is harmless only because error_ is now set.
      continue;
    }
    key = std::move(*s);
  }
  return MsgValue::map(msg_map_from(std::move(entries)));
}

// Keys are neither normalised nor compacted, and no failure can be recorded, since the function is
// static.
MsgValue GrainBody::record(std::vector<std::pair<std::string, MsgValue>> entries) {
  return MsgValue::map(msg_map_from(std::move(entries)));
}

void GrainBody::fail(KelnoError error) {
  // The first error is the one nearest the cause; overwriting it would report a later field
  // instead.
  if (!error_) error_ = std::move(error);
}

}  // namespace kelno::core
