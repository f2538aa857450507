#pragma once
// The one way back from a stored record to data. The record's framing is
// checked strictly before anything is built: the outer shape, then one
// forward pass over the MessagePack body (depth and length limits), then the
// decode itself. Every defect is a KelnoError; nothing partial is returned.
//
// Accepted without a check: flags and namespace hash that disagree with the
// body, a creation second that disagrees with "created_at", a "type" entry
// naming another kind than byte 2 (byte 2 wins), keys out of order or
// repeated (the later one wins), text not in NFC, reserved header bits.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::core {

Result<DeserializedGrain> deserialize_blob(std::span<const std::uint8_t> bytes);
Result<DeserializedGrain> deserialize_blob(std::string_view bytes);

// The kind a record names and its body, once the record's outer shape and
// the framing of its body pass the checks deserialize_blob makes first
// (their errors otherwise). The body is one MessagePack value and nothing
// after it; it is not decoded.
struct RecordBody {
  GrainType grain_type;
  std::span<const std::uint8_t> payload;
};
Result<RecordBody> record_body(std::span<const std::uint8_t> bytes);

// Appends the field map of a record as JSON text: the bytes that
// deserialize_blob's fields, gathered into one value tree, are written as by
// append_sorted (keys expanded and in byte order at every depth, the later
// of repeated keys kept), streamed from the record without building them.
// False, with `out` as it was, for every record deserialize_blob refuses.
bool append_fields_json(std::string& out, std::span<const std::uint8_t> bytes);

// Single pass, no recursion, at most 255 nested containers, no container
// promising more values than there are bytes left. `payload` is the body
// (the record without its header); bytes after its one top-level value are
// not this check's concern.
Result<void> guard_msgpack_shape(std::span<const std::uint8_t> payload);

}  // namespace kelno::core
