/*
 * Turns stored grains into JSON objects, one at a time or as lists in input order; both list forms
 * go through the single-grain form, and one of them first filters by read rights.
 */
#include "cal/facade/grain_json.hpp"

#include "core/authz/verb.hpp"
#include "core/grain/grain_type.hpp"

namespace kelno::cal {

// The grain's own fields stay nested, so a field named "hash" or "type" cannot overwrite the outer
// key.
core::Json grain_json(const core::DeserializedGrain& grain) {
  core::Json fields = core::Json::object();
  for (const auto& [name, value] : grain.fields) fields[name] = value;
  core::Json out = core::Json::object();
  out["fields"] = std::move(fields);
  out["hash"] = grain.hash.to_hex();
  out["type"] = std::string(core::as_str(grain.grain_type));
  return out;
}

std::vector<core::Json> all_grains_json(std::span<const core::DeserializedGrain> grains) {
  std::vector<core::Json> out;
  out.reserve(grains.size());
  for (const auto& grain : grains) out.push_back(grain_json(grain));
  return out;
}

std::vector<core::Json> readable_grains_json(std::span<const core::DeserializedGrain> grains,
                                             const core::AuthzSet& rights) {
  std::vector<core::Json> out;
  for (const auto& grain : grains) {
    // A namespace that is absent or not text is judged as "shared".
    const std::string_view ns = grain.get_str("namespace").value_or("shared");
    if (rights.allows(core::Verb::Read, ns)) out.push_back(grain_json(grain));
  }
  return out;
}

}  // namespace kelno::cal
