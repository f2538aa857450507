#pragma once
// The last turns of one conversation thread, through the thread index: its
// cost is bounded by the number of turns asked for, not by the namespace.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// The n newest turns of the session in `ns` (an exact namespace), oldest
// first. Superseded turns stay in the thread. Unknown namespace or session:
// an empty list.
core::Result<std::vector<core::DeserializedGrain>> thread_tail(Kelno& store, std::string_view ns,
                                                               std::string_view session, std::uint64_t n);

}  // namespace kelno::store
