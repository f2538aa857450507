/*
 * Joins the parts of a journal key and the input into one byte string and returns its hash as hex.
 */
#include "run_core/idempotency_key.hpp"

#include <span>

#include "core/crypto/sha256.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/hex.hpp"

namespace kelno::run_core {

std::string idempotency_key(const JournalKey& key, const core::Json& input) {
  constexpr char kSep = 0x1F;
  std::string bytes;
  bytes.reserve(key.run_id.size() + key.task_path.size() + key.node.size() + 64);
  bytes += key.run_id;
  bytes += kSep;
  bytes += key.task_path;
  bytes += kSep;
  // key.kind is not among the bytes, unlike in JournalKey::tool_call_id.
  bytes += key.node;
  bytes += kSep;
  bytes += std::to_string(key.attempt);
  bytes += kSep;
  bytes += std::to_string(key.effect_seq);
  bytes += kSep;
  // Sorting makes {"b":1,"a":2} and {"a":2,"b":1} give the same key.
  core::append_sorted(bytes, input);
  const core::Sha256Digest digest = core::sha256(bytes);
  return core::lower_hex(std::span<const std::uint8_t>(digest));
}

}  // namespace kelno::run_core
