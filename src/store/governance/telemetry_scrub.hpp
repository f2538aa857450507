#pragma once
// Removing what a memory's telemetry file recorded of one namespace.
#include <string_view>

#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// Every recall, query and access row of exactly `ns` (a pattern is refused)
// in one transaction, then the telemetry file's log folded so the removed
// rows leave it. Nothing without a telemetry file.
core::Result<void> scrub_namespace_telemetry(Kelno& store, std::string_view ns);

}  // namespace kelno::store
