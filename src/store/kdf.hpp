#pragma once
// The passphrase key file "<path>.kdf": one line
//   "v1 argon2id <salt: 32 hex digits> <memory KiB> <passes> <lanes> [log-bound]\n"
// holding the public inputs of the argon2id derivation (no secret). The
// closing "log-bound" marks a memory whose log pages are sealed with their
// frame's place in the log (the frame index and the log's salts); a key
// file without it, written by an earlier build, keeps the earlier binding.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"
#include "store/secret_key.hpp"

namespace kelno::store {

struct KdfParams {
  std::array<std::uint8_t, 16> salt{};
  std::uint32_t memory_kib = 19456;
  std::uint32_t time_cost = 2;
  std::uint32_t parallelism = 1;
  bool binds_log_frames = false;
};

// What the open of a sealed memory learns from its key file beside the key:
// the binding of its log pages, and a warning when its costs are weak.
struct KeyFileFacts {
  bool binds_log_frames = false;
  std::optional<std::string> weak_note;
};

// CRY-E001 carrying a text.
KelnoError kdf_err(std::string_view text);

Result<KdfParams> parse_kdf_sidecar(std::string_view text, std::string_view sidecar_path);
std::string format_kdf_sidecar(const KdfParams& params);
// What makes the costs weaker than those the engine writes for a new key
// file (an all-zero salt, less memory, fewer passes), or nothing.
std::optional<std::string> kdf_weakness(const KdfParams& params);
// The key file beside `memory_path`, read again after the key was derived
// from it (nothing when it cannot be read: the derivation refused already).
KeyFileFacts key_file_facts(std::string_view memory_path);
// argon2id (version 0x13), 32 bytes out; checks the costs first.
Result<SecretKey> derive_passphrase_key(std::string_view passphrase, const KdfParams& params);
// HKDF-SHA256, no salt, 32 bytes out.
Result<SecretKey> hkdf_sha256(const SecretKey& ikm, std::string_view info);

}  // namespace kelno::store
