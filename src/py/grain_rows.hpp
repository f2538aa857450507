#pragma once
// The JSON forms in which the read and search methods return grains. Every
// object's keys come out in byte order.
#include <optional>

#include "core/json/json_writer.hpp"
#include "core/record/deserialized_grain.hpp"

namespace kelno::py {

// The field map as one object.
void write_field_map(core::JsonTextWriter& writer, const core::GrainFields& fields);

// {"fields", "hash"}: the head of a (subject, relation).
void write_head_object(core::JsonTextWriter& writer, const core::DeserializedGrain& grain);

// {"fields", "hash", ["score",] "type"}: a grain in a listing; a score is
// written when given, null when it is not finite.
void write_grain_row(core::JsonTextWriter& writer, const core::DeserializedGrain& grain,
                     std::optional<double> score = std::nullopt);

}  // namespace kelno::py
