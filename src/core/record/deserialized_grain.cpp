/*
 * Reads typed values out of a decoded grain's field map and renders the whole grain as JSON. The
 * typed getters go through find and turn a missing or unsuitable value into none, so
 * fill_common_scalars can skip it and leave the caller's default alone. The JSON text forms are
 * written from the same value tree that to_json returns.
 */
#include "core/record/deserialized_grain.hpp"

#include <limits>

#include "core/json/json_writer.hpp"

namespace kelno::core {

const nlohmann::json* DeserializedGrain::find(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

std::optional<std::string_view> DeserializedGrain::get_str(std::string_view name) const {
  const nlohmann::json* v = find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // The view points into the string held in fields, so erasing or overwriting that field
  // invalidates it.
  return std::string_view(v->get_ref<const std::string&>());
}

std::optional<std::int64_t> DeserializedGrain::get_i64(std::string_view name) const {
  const nlohmann::json* v = find(name);
  if (v == nullptr) return std::nullopt;
  // Unsigned is tested first because is_number_integer is also true for unsigned values. A stored
  // 9223372036854775808 (2^63) is one above the signed maximum and gives none instead of wrapping
  // to a negative number.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> DeserializedGrain::get_u64(std::string_view name) const {
  const nlohmann::json* v = find(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    // Only signed values get here: -1 gives none, while a 5 stored as signed gives 5.
    const auto i = v->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> DeserializedGrain::get_f64(std::string_view name) const {
  const nlohmann::json* v = find(name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> DeserializedGrain::get_bool(std::string_view name) const {
  const nlohmann::json* v = find(name);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

void DeserializedGrain::fill_common_scalars(GrainCommon& common) const {
  auto text = [&](std::string_view name, std::optional<std::string>& into) {
    if (auto s = get_str(name)) into = std::string(*s);
  };
  if (auto c = get_f64("confidence")) common.confidence = *c;
  text("namespace", common.namespace_);
  text("user_id", common.user_id);
  text("source_type", common.source_type);
  if (auto t = get_i64("created_at")) common.created_at = *t;
  text("author_did", common.author_did);
  text("origin_did", common.origin_did);
  text("derived_from", common.derived_from);
  text("embedding_text", common.embedding_text);
  // A state's "context" is its own kind field, never the common context.
  if (const nlohmann::json* cc = find("common_context")) {
    // Presence alone decides: a "common_context" holding JSON null still wins over "context".
    common.context = *cc;
  } else if (const nlohmann::json* ctx = find("context"); ctx && grain_type != GrainType::State) {
    common.context = *ctx;
  } else {
    // Clears whatever the kind's defaults put there, so a context never survives from before the
    // call.
    common.context.reset();
  }
}

nlohmann::json DeserializedGrain::to_json() const {
  nlohmann::json head = nlohmann::json::object();
  head["version"] = header.version;
  head["flags"] = header.flags;
  head["grain_type"] = header.grain_type;
  head["ns_hash"] = header.ns_hash;
  head["created_at_sec"] = header.created_at_sec;

  // Starting from object() makes a grain without fields render as {} and not null. The copy also
  // goes from the unordered map into a key-sorted object, so the map's iteration order never
  // shows.
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [name, value] : fields) body[name] = value;

  nlohmann::json out = nlohmann::json::object();
  out["header"] = std::move(head);
  out["grain_type"] = std::string(as_str(grain_type));
  out["fields"] = std::move(body);
  out["hash"] = hash.to_hex();
  return out;
}

nlohmann::json to_json(std::span<const DeserializedGrain> grains) {
  nlohmann::json out = nlohmann::json::array();
  for (const DeserializedGrain& g : grains) out.push_back(g.to_json());
  return out;
}

std::string DeserializedGrain::to_json_text() const { return write_sorted(to_json()); }

std::string to_json_text(std::span<const DeserializedGrain> grains) {
  return write_sorted(to_json(grains));
}

}  // namespace kelno::core
