#pragma once
// Whether a run's journal holds, after a cursor, an answer to one of a set
// of asks: what a drive asks before each checkpoint it writes. A drive takes
// the answers to its run's asks only as it starts; an answer stored later
// (another thread's or process's run_respond, admitted because the newest
// checkpoint was still the one it was read at) is one the drive's state
// never took, and a checkpoint written past it would fork the journal from
// what its replay takes.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

// True when a result record of one of `asks` (tool call ids) follows
// `cursor`; `cursor` moves past every record read. The caller holds the
// store lock.
core::Result<bool> answered_after(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                  const std::set<std::string>& asks, std::int64_t& cursor);

}  // namespace kelno::run::journal
