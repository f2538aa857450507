#include "core/record/mg_header.hpp"

#include "core/crypto/sha256.hpp"

#include <cstring>

namespace kelno::core {

namespace {

// The header keeps two bytes of the namespace's digest. A batch's grains
// mostly share one namespace, so each thread keeps the last one it hashed
// (in a plain buffer: nothing to destroy when the thread ends).
struct LastNamespace {
  static constexpr std::size_t kMaxBytes = 64;
  char text[kMaxBytes];
  std::size_t size = 0;
  std::uint16_t hash = 0;
  bool valid = false;
};
thread_local LastNamespace t_last_namespace;

std::uint16_t namespace_hash(std::string_view ns) {
  LastNamespace& last = t_last_namespace;
  if (last.valid && last.size == ns.size() && std::memcmp(last.text, ns.data(), ns.size()) == 0) return last.hash;
  const Sha256Digest digest = sha256(ns);
  const auto hash = static_cast<std::uint16_t>(digest[0] << 8 | digest[1]);
  if (ns.size() <= LastNamespace::kMaxBytes) {
    std::memcpy(last.text, ns.data(), ns.size());
    last.size = ns.size();
    last.hash = hash;
    last.valid = true;
  }
  return hash;
}

}  // namespace

MgHeader MgHeader::create(GrainType kind, std::optional<std::string_view> ns,
                          std::int64_t created_at_ms) {
  MgHeader h;
  h.grain_type = registry::meta(kind).type_code;
  if (ns && !ns->empty()) h.ns_hash = namespace_hash(*ns);
  if (created_at_ms < 0) {
    h.created_at_sec = 0;
  } else if (created_at_ms >= 4294967296000LL) {
    h.created_at_sec = 0xFFFFFFFFU;
  } else {
    h.created_at_sec = static_cast<std::uint32_t>(created_at_ms / 1000);
  }
  return h;
}

std::array<std::uint8_t, 9> MgHeader::pack(std::uint8_t sensitivity) const {
  return {version,
          static_cast<std::uint8_t>(sensitivity << 6 | (flags & 0x3F)),
          grain_type,
          static_cast<std::uint8_t>(ns_hash >> 8),
          static_cast<std::uint8_t>(ns_hash),
          static_cast<std::uint8_t>(created_at_sec >> 24),
          static_cast<std::uint8_t>(created_at_sec >> 16),
          static_cast<std::uint8_t>(created_at_sec >> 8),
          static_cast<std::uint8_t>(created_at_sec)};
}

MgHeader MgHeader::unpack(std::span<const std::uint8_t> b) {
  MgHeader h;
  h.version = b[0];
  h.flags = b[1];
  h.grain_type = b[2];
  h.ns_hash = static_cast<std::uint16_t>(b[3] << 8 | b[4]);
  h.created_at_sec = static_cast<std::uint32_t>(b[5]) << 24 | static_cast<std::uint32_t>(b[6]) << 16 |
                     static_cast<std::uint32_t>(b[7]) << 8 | static_cast<std::uint32_t>(b[8]);
  return h;
}

std::uint8_t detect_sensitivity(std::span<const std::string> tags) {
  auto any = [&](std::initializer_list<std::string_view> prefixes) {
    for (const std::string& tag : tags) {
      for (std::string_view p : prefixes) {
        if (std::string_view(tag).starts_with(p)) return true;
      }
    }
    return false;
  };
  if (any({"phi:"})) return 3;
  if (any({"pii:", "sec:", "legal:"})) return 2;
  if (any({"reg:"})) return 1;
  return 0;
}

bool is_derived_source_type(std::string_view source_type) {
  return source_type == "inferred" || source_type == "consolidated" ||
         source_type == "a2a_recalled" || source_type == "llm_generated";
}

}  // namespace kelno::core
