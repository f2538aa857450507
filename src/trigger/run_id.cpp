/*
 * Hashes connector and key into a digest and joins it to a chain entry's prefix, once for the root
 * and once per other entry.
 */
#include "trigger/run_id.hpp"

#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"
#include "trigger/trigger_error.hpp"

namespace kelno::trigger {

std::string run_id_for(std::string_view chain_entry, const std::optional<std::string>& connector,
                       std::string_view key) {
  core::Sha256 hasher;
  hasher.update("kelno-trigger:v1");
  hasher.update(std::string_view("\x1f", 1));
  // An absent connector hashes like an empty one, since both separators are written regardless.
  if (connector) hasher.update(*connector);
  hasher.update(std::string_view("\x1f", 1));
  hasher.update(key);
  const auto digest = hasher.finish();
  return short_text(chain_entry, 8) + "-" + short_text(core::lower_hex(digest), 12);
}

ItemRunIds run_ids_for(const std::vector<std::string>& chain, const std::optional<std::string>& connector,
                       std::string_view key) {
  ItemRunIds ids;
  // An empty chain leaves the run id empty.
  if (chain.empty()) return ids;
  ids.run_id = run_id_for(chain.back(), connector, key);
  // The root is last: chain {c, b, a} takes run_id from a, prior from c then b.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) ids.prior.push_back(run_id_for(chain[i], connector, key));
  return ids;
}

}  // namespace kelno::trigger
