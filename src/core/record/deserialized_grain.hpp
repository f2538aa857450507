#pragma once
// A grain decoded from its record: the body under full field names, the
// header as read, the kind named by the header and the address of the exact
// bytes decoded. Only deserialize_blob (core/record/grain_reader.hpp) makes
// one, so `grain_type` always matches `header.grain_type`; the body's own
// "type" entry is not consulted (the header wins).
//
// Typed reads of the kinds that have them are free functions beside each
// kind (to_tool, to_workflow, to_trigger); they start from the kind's
// constructor, read their fields leniently and finish with
// fill_common_scalars.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/grain/grain_common.hpp"
#include "core/grain/grain_type.hpp"
#include "core/hash.hpp"
#include "core/record/mg_header.hpp"

namespace kelno::core {

struct FieldNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using GrainFields =
    std::unordered_map<std::string, nlohmann::json, FieldNameHash, std::equal_to<>>;

struct DeserializedGrain {
  MgHeader header;
  GrainType grain_type;
  GrainFields fields;
  Hash hash;

  // None when the field is missing or holds another JSON type; names are
  // compared whole and case-sensitively. Texts are borrowed from the grain.
  std::optional<std::string_view> get_str(std::string_view name) const;
  // Integers in the signed 64-bit range; a float never counts.
  std::optional<std::int64_t> get_i64(std::string_view name) const;
  // Non-negative integers; a float never counts.
  std::optional<std::uint64_t> get_u64(std::string_view name) const;
  // Any number, integers converted (rounded beyond 2^53).
  std::optional<double> get_f64(std::string_view name) const;
  std::optional<bool> get_bool(std::string_view name) const;

  const nlohmann::json* find(std::string_view name) const;

  // Copies back the common fields a typed read restores into `common`,
  // already filled with the kind's defaults. A field that is missing or
  // ill-typed keeps what it had, except the context, which is always set
  // (to "common_context", else — unless the kind is state — "context",
  // else absent).
  void fill_common_scalars(GrainCommon& common) const;

  // {"fields", "grain_type", "hash", "header"} as a key-sorted value tree.
  nlohmann::json to_json() const;
  // The same as compact JSON text from the project's writer.
  std::string to_json_text() const;
};

// A JSON array of the grains' JSON forms, in list order.
nlohmann::json to_json(std::span<const DeserializedGrain> grains);
std::string to_json_text(std::span<const DeserializedGrain> grains);

}  // namespace kelno::core
