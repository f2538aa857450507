#pragma once
// Every grain of a pack built and given the address the store would give it,
// without storing anything: "grain:<id>" references resolved to earlier
// grains' addresses and declared addresses compared.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_error.hpp"
#include "pack/reader.hpp"

namespace kelno::pack {

struct GrainRow {
  std::string file;
  std::string grain_type;
  std::string hash;  // 64 lowercase hex
};

// Gives the entries what the store would otherwise give them while adding,
// so that the addresses computed here are the ones stored: `namespace`
// (when `default_ns` is given and the entry names none) and `created_at`
// (`now_ms`, one instant for the whole pack). A `namespace` that is present
// but not a non-empty text is refused, as the store refuses it.
PackResult<void> prepare_entries(std::vector<Entry>& entries, const std::optional<std::string>& default_ns,
                                 std::int64_t now_ms);

// Builds and addresses the entries in order, rewriting their grain
// references in place; the first declared mismatch is reported only after
// every entry built.
PackResult<std::vector<GrainRow>> resolve_addresses(std::vector<Entry>& entries);

// Trims, drops leading "cas://" then "sha256:" prefixes (each repeatedly),
// lowercases. Checks nothing.
std::string normalize_hash(std::string_view text);

}  // namespace kelno::pack
