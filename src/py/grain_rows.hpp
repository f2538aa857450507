#pragma once
// The JSON forms in which the read and search methods return grains. Every
// object's keys come out in byte order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/json/json_writer.hpp"
#include "core/record/deserialized_grain.hpp"

namespace kelno::py {

// The field map as one object.
void write_field_map(core::JsonTextWriter& writer, const core::GrainFields& fields);

// {"fields", "hash"}: the head of a (subject, relation).
void write_head_object(core::JsonTextWriter& writer, const core::DeserializedGrain& grain);

// The same object for a stored record, written straight from its bytes:
// what write_head_object writes for the record's decoded grain. False, with
// `out` as it was, for a record that does not decode or does not hash to
// the row's `address`.
bool write_head_record(std::string& out, std::span<const std::uint8_t> record, const core::Hash& address);

// {"fields", "hash", ["score",] "type"}: a grain in a listing; a score is
// written when given, null when it is not finite.
void write_grain_row(core::JsonTextWriter& writer, const core::DeserializedGrain& grain,
                     std::optional<double> score = std::nullopt);

// The same row with a score for a stored record, straight from its bytes,
// as write_head_record does for the head object.
bool write_scored_record(std::string& out, std::span<const std::uint8_t> record, const core::Hash& address,
                         double score);

}  // namespace kelno::py
