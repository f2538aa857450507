#pragma once
// The body of a grain record under construction: a map kept in ascending
// byte order of its keys, into which a kind's field writer and the common
// field writer insert entries. Every text goes in as NFC; every key given
// by full name is compacted through the field map; a later write under the
// same key replaces the earlier one.
//
// Failures (a text that is not well-formed UTF-8, a free-form value nested
// too deeply) do not interrupt the field writer: the body keeps the first
// one, and the record writer reports it before producing anything.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record/msgpack.hpp"
#include "core/result.hpp"

namespace kelno::core {

// The NFC form of `text`; ill-formed UTF-8 is refused with a Format error.
Result<std::string> nfc_string(std::string_view text);
// A free-form JSON value as MessagePack: texts and object keys in NFC,
// objects sorted by key bytes (of two keys that normalise alike, the one
// later in byte order wins), 2.0 stays a float. Keys are not compacted.
Result<MsgValue> json_to_msgpack(const nlohmann::json& value);
// As json_to_msgpack, but an object's first-level keys are also compacted
// with compact_field (deeper keys are not).
Result<MsgValue> json_to_msgpack_with_key_compaction(const nlohmann::json& value);

class GrainBody {
 public:
  // Room for a typical body (kind fields plus the usual common fields), so
  // that building it does not reallocate.
  GrainBody() { map_.reserve(16); }

  // Entries under a full field name; the stored key is compact_field(name).
  void put_text(std::string_view name, std::string_view text);
  void put_text_list(std::string_view name, std::span<const std::string> texts);
  void put_bool(std::string_view name, bool value);
  void put_i64(std::string_view name, std::int64_t value);
  void put_u64(std::string_view name, std::uint64_t value);
  void put_f64(std::string_view name, double value);
  void put_nil(std::string_view name);
  void put_binary(std::string_view name, std::span<const std::uint8_t> bytes);
  void put_json(std::string_view name, const nlohmann::json& value);
  void put_json_compacted(std::string_view name, const nlohmann::json& value);
  void put(std::string_view name, MsgValue value);
  // An entry under `key` exactly as given (no compaction, no normalisation).
  void put_key(std::string key, MsgValue value);

  // True when the body holds `key` in its stored (short) form.
  bool contains_key(std::string_view key) const;

  // Nested values under the same rules as the put_ operations.
  MsgValue text(std::string_view text);
  MsgValue text_list(std::span<const std::string> texts);
  MsgValue json(const nlohmann::json& value);
  MsgValue json_compacted(const nlohmann::json& value);
  // A map whose keys come from data (node ids, member names): keys are made
  // NFC and then sorted, so a decomposed and a composed id are one key and
  // equal maps give equal bytes. Of two keys that normalise alike, the one
  // later in byte order before normalisation wins.
  MsgValue data_keyed_map(std::vector<std::pair<std::string, MsgValue>> entries);
  // A nested record whose keys are constants already in stored form
  // (sub-table short keys): sorted, not normalised.
  static MsgValue record(std::vector<std::pair<std::string, MsgValue>> entries);

  // Keeps the first failure; later ones are dropped.
  void fail(KelnoError error);
  const std::optional<KelnoError>& error() const { return error_; }

  const MsgMap& entries() const { return map_; }
  MsgMap release() && { return std::move(map_); }

 private:
  MsgMap map_;
  std::optional<KelnoError> error_;
};

}  // namespace kelno::core
