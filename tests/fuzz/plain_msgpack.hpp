#pragma once
// A second reading of a MessagePack body for the record targets: the JSON
// library's own MessagePack parser, which shares no code with the engine's
// decoder. The engine renames keys (short names to full ones) and writes
// bytes as hex, so what is compared is what no renaming touches: the
// numbers and truth values anywhere in the body, each with its sign and
// size as read. A body in which a renaming joined two keys (a short name
// given beside its own full name) is not compared, since which value won
// depends on the order of the two.
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record/deserialized_grain.hpp"

namespace kelno::fuzz {

struct PlainLeaves {
  std::vector<std::string> values;  // sorted
  std::size_t entries = 0;          // map entries, keys made unique
};

inline void plain_leaves(const nlohmann::json& v, PlainLeaves& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      out.entries += v.size();
      for (const auto& item : v.items()) plain_leaves(item.value(), out);
      break;
    case nlohmann::json::value_t::array:
      for (const auto& item : v) plain_leaves(item, out);
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.values.push_back(std::to_string(v.get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_integer:
      out.values.push_back(std::to_string(v.get<std::int64_t>()));
      break;
    case nlohmann::json::value_t::number_float: {
      char text[40];
      std::snprintf(text, sizeof text, "%.17g", v.get<double>());
      out.values.emplace_back(text);
      break;
    }
    case nlohmann::json::value_t::boolean:
      out.values.emplace_back(v.get<bool>() ? "true" : "false");
      break;
    default:
      break;
  }
}

inline PlainLeaves leaves_of(const nlohmann::json& v) {
  PlainLeaves out;
  plain_leaves(v, out);
  std::sort(out.values.begin(), out.values.end());
  return out;
}

// The leaves of `body` as the library reads it; none when it does not read
// it as one map (an ext type, trailing bytes, a non-text key).
inline std::optional<PlainLeaves> plain_body_leaves(std::span<const std::uint8_t> body) {
  const nlohmann::json v = nlohmann::json::from_msgpack(body.begin(), body.end(), true, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return leaves_of(v);
}

inline PlainLeaves engine_leaves(const core::DeserializedGrain& grain) {
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [name, value] : grain.fields) fields[name] = value;
  return leaves_of(fields);
}

// Empty when the engine's decoded fields hold the numbers and truth values
// the library reads from the same body (or when the two cannot be compared),
// else what differs.
inline std::string leaf_difference(std::span<const std::uint8_t> body, const core::DeserializedGrain& grain) {
  const auto plain = plain_body_leaves(body);
  if (!plain) return {};
  const PlainLeaves engine = engine_leaves(grain);
  if (engine.entries != plain->entries) return {};
  if (engine.values == plain->values) return {};
  std::string out = "engine read";
  for (const auto& v : engine.values) out += " " + v;
  out += "; the library read";
  for (const auto& v : plain->values) out += " " + v;
  return out;
}

}  // namespace kelno::fuzz
