#pragma once
// Item identity and blob references inside item payloads.
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_value.hpp"
#include "trigger/poll_item.hpp"

namespace kelno::trigger {

// The dedup key of an item: without pointers its id when that is not blank
// (kept untrimmed); with pointers the resolved values joined by U+001F (a
// text contributes itself, anything else its compact JSON); none when an
// id is blank or a pointer resolves to nothing.
std::optional<std::string> dedup_value(const PollItem& item, const std::vector<std::string>& pointers);

// Replaces every {"blob": "@<index>"} entry by references[index], in place.
// The error text names the bad reference and the number of blobs.
std::optional<std::string> rewrite_blob_refs(core::Json& payload, const std::vector<std::string>& references);

}  // namespace kelno::trigger
