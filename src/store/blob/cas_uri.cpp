#include "store/blob/cas_uri.hpp"

#include <algorithm>

#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"

namespace kelno::store {
namespace {

constexpr std::size_t kDigits = 64;

// The 64 digits after the prefix, folded to lower case; none otherwise.
std::optional<std::string> digits_after_prefix(std::string_view uri) {
  if (uri.size() != kCasPrefix.size() + kDigits) return std::nullopt;
  std::string out(uri.substr(kCasPrefix.size()));
  for (char& c : out) {
    if (core::hex_digit_value(c) < 0) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

core::Result<std::string> cas_hex(std::string_view uri) {
  if (!uri.starts_with(kCasPrefix)) {
    return std::unexpected(core::KelnoError::validation("not a cas uri: " + std::string(uri)));
  }
  auto digits = digits_after_prefix(uri);
  if (!digits) return std::unexpected(core::KelnoError::validation("malformed cas uri: " + std::string(uri)));
  return std::move(*digits);
}

std::string cas_digest_hex(std::span<const std::uint8_t> bytes) {
  const auto digest =
      core::sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return core::lower_hex(digest);
}

std::string cas_uri_of_hex(std::string_view hex) { return std::string(kCasPrefix) + std::string(hex); }

namespace {

// `bare_texts`: an element that is itself the URI counts too.
void append_cas_hexes(const nlohmann::json* refs, bool bare_texts, std::vector<std::string>& out) {
  if (refs == nullptr || !refs->is_array()) return;
  for (const nlohmann::json& ref : *refs) {
    const nlohmann::json* uri = nullptr;
    if (ref.is_string() && bare_texts) {
      uri = &ref;
    } else if (!ref.is_object()) {
      continue;
    } else if (auto it = ref.find("uri"); it != ref.end() && it->is_string()) {
      uri = &*it;
    } else if (auto u = ref.find("u"); u != ref.end() && u->is_string()) {
      uri = &*u;
    }
    if (uri == nullptr) continue;
    const auto& text = uri->get_ref<const std::string&>();
    if (!text.starts_with(kCasPrefix)) continue;
    if (auto digits = digits_after_prefix(text)) out.push_back(std::move(*digits));
  }
}

// Earlier builds kept a host's references inside the common context, as
// the host wrote them (a pack's as bare URIs); those records still name
// their blobs, so that a blob one of them needs is never reclaimed.
const nlohmann::json* context_refs(const core::DeserializedGrain& grain, std::string_view key) {
  const nlohmann::json* context = grain.find(key);
  if (context == nullptr || !context->is_object()) return nullptr;
  // The context's own keys were compacted like top-level ones.
  for (std::string_view name : {std::string_view("content_refs"), std::string_view("cr")}) {
    if (auto it = context->find(name); it != context->end()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> cas_hexes(const core::DeserializedGrain& grain) {
  std::vector<std::string> out;
  append_cas_hexes(grain.find("content_refs"), false, out);
  append_cas_hexes(context_refs(grain, "context"), true, out);
  append_cas_hexes(context_refs(grain, "common_context"), true, out);
  return out;
}

}  // namespace kelno::store
