#pragma once
// Retention by age: erase every grain created strictly before a cutoff, in
// one namespace or all of them, optionally of one kind only, optionally only
// the oldest `cap`. Holds and retention floors are checked first; a hold is
// never overridden here. The vault and telemetry-by-subject are not touched.
#include <cstdint>
#include <optional>
#include <string>

#include "core/grain/grain_type.hpp"
#include "core/result.hpp"
#include "store/db.hpp"
#include "store/write/erasure_report.hpp"

namespace kelno::store {

class Kelno;

// A cap of 0 returns an empty report before any check. Then: a namespace
// pattern (VAL-E001), holds and floors, a never-used namespace (empty
// report), the read-only refusal, the erasure. With `audit`, the record is
// written in the erasure's transaction (on its own for a never-used
// namespace).
Result<ErasureReport> forget_older_than_capped(Kelno& store, const std::optional<std::string>& ns,
                                               std::int64_t cutoff_ms, std::optional<core::GrainType> grain_type,
                                               std::optional<std::uint64_t> cap,
                                               const ErasureAudit* audit = nullptr);

}  // namespace kelno::store
