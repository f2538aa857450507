#pragma once
// The record writer: one typed grain to its canonical record and content
// address. Deterministic: the same grain with the same creation time always
// gives the same bytes. The body is the kind's entries, then the common
// fields (which replace a kind entry under the same key, except the context,
// which moves aside to "common_context"), then the extra fields (which never
// replace anything); one map in key byte order, smallest encodings, NFC texts.
#include <cstdint>

#include "core/grain/grain.hpp"
#include "core/record/grain_body.hpp"
#include "core/record/grain_record.hpp"
#include "core/result.hpp"

namespace kelno::core {

// Record bytes and SHA-256 address, or a Format error (a non-finite float, a
// record over 16777216 bytes, a body the reader's shape guard refuses, a
// text that is not UTF-8) unless the kind's field writer fails first.
// Nothing partial is returned and the grain is not changed: without a
// created_at it is stamped with the clock for this call only.
Result<GrainRecord> serialize_grain(const Grain& grain);

// Adds the common fields to `body`; `created_at_ms` is what "created_at"
// gets. Texts that cannot be normalised are recorded in the body's error.
void add_common_fields(const GrainCommon& common, std::int64_t created_at_ms, GrainBody& body);

// Milliseconds since the epoch now, or 0 if the clock is before it.
std::int64_t now_epoch_ms();

}  // namespace kelno::core
