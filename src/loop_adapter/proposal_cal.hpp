#pragma once
// Helpers of proposal CAL: one statement a line. Every line is read by the
// CAL parser but FORGET, the loop's own form (its only destructive
// statement, of one address). The loop's ADD and SUPERSEDE lines are CAL's
// JSON-object forms, and what they name goes straight to the facade's
// writes:
//   ADD <grain type> <JSON object>
//   SUPERSEDE <64 hex> WITH <grain type> <JSON object>
//   FORGET <64 hex>
// Every other line is run by a fresh executor.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::loop_adapter {

// The keyword (up to the first white space) and the rest, its leading
// white space removed.
std::pair<std::string_view, std::string_view> split_keyword(std::string_view line);

// Appends every text under a "hash" or "new_hash" key, depth first, object
// entries in key order.
void collect_hashes(const core::Json& value, std::vector<std::string>& out);

// The non-empty lines of a proposal, each trimmed (a carriage return before
// a line feed goes with the trimming).
std::vector<std::string_view> proposal_lines(std::string_view cal);

// A text as a CAL string literal.
std::string cal_string(std::string_view text);

}  // namespace kelno::loop_adapter
