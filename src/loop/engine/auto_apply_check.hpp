#pragma once
// The line test of auto-apply, on its own so it can be asked without an
// engine: true when the CAL holds at least one line and every line is the
// loop's own SUPERSEDE of a live grain without a successor that changes no
// field beyond letter case and surrounding white space (namespace compared
// the same way, fields the line leaves out not looked at). Read errors
// answer false.
#include <string_view>

#include "loop/substrate.hpp"

namespace kelno::loop {

bool cal_restates_only(const SubstrateRead& substrate, std::string_view cal);

}  // namespace kelno::loop
