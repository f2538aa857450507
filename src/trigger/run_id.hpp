#pragma once
// Run ids make trigger starts idempotent: an item's run id depends only on
// a chain entry's address, the connector and the item's dedup key.
//   run id = first 8 characters of the chain entry, "-", first 12 hex
//   digits of SHA-256("kelno-trigger:v1" 0x1F connector 0x1F key)
// The firing's own id uses the chain root, so every version of a
// re-declared trigger derives the same id for the same item; the other
// chain entries give the ids the item would have had under them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::trigger {

std::string run_id_for(std::string_view chain_entry, const std::optional<std::string>& connector,
                       std::string_view key);

struct ItemRunIds {
  std::string run_id;               // under the chain root
  std::vector<std::string> prior;   // under every other entry, in chain order
};
ItemRunIds run_ids_for(const std::vector<std::string>& chain, const std::optional<std::string>& connector,
                       std::string_view key);

}  // namespace kelno::trigger
