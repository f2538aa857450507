#pragma once
// Handing out the clear values behind placeholder tokens: the values, and
// the tier-2 "reveal" record that is appended before any value leaves (it
// names fingerprints of the values only).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/grain/observation.hpp"
#include "core/result.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::cal {

// The record of handing out clear values of `ns` (reveal_tokens,
// anon_mappings): their fingerprints under "revealed_fingerprints".
core::Observation reveal_record(std::string_view actor, std::string_view ns,
                                const std::vector<std::string>& fingerprints, std::string_view subject_ref,
                                std::int64_t at_ms);

// Each token's clear value (none when unknown), once the record of the
// reveal, stamped `at_ms`, is stored.
using Revealed = std::map<std::string, std::optional<std::string>, std::less<>>;
core::Result<Revealed> reveal_audited(store::Kelno& store, std::string_view actor, std::string_view ns,
                                      const std::vector<std::string>& tokens, std::int64_t at_ms);

}  // namespace kelno::cal
