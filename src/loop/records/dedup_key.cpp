#include "loop/records/dedup_key.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::loop {
namespace {

constexpr char kUnitSeparator = '\x1f';
// The first part of every key of today's form.
constexpr std::string_view kCasedForm = "cased\x1f";

std::string lower_trimmed(std::string_view text) { return lowercase_text(core::trim_white_space(text)); }

}  // namespace

std::string lowercase_text(std::string_view text) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string dedup_key(std::string_view a, std::string_view b, ActionKind kind) {
  std::string out(kCasedForm);
  out += lower_trimmed(a);
  out.push_back(kUnitSeparator);
  out += core::trim_white_space(b);
  out.push_back(kUnitSeparator);
  out += name(kind);
  return out;
}

std::string revert_dedup_key(std::string_view a, std::string_view b, std::string_view revert_of) {
  std::string out = dedup_key(a, b, ActionKind::Revert);
  out.push_back(kUnitSeparator);
  out += lower_trimmed(revert_of);
  return out;
}

std::string authored_dedup_key(std::string_view a, std::string_view b, ActionKind kind, std::string_view content) {
  std::string out = dedup_key(a, b, kind);
  out.push_back(kUnitSeparator);
  out += content_fingerprint(content);
  return out;
}

// Every part but the target is lowercase already, and the separators end
// words as the ends of a text do, so lowercasing the rest whole lowercases
// exactly the target, as the former keys did.
std::string former_dedup_key(std::string_view key) {
  if (!key.starts_with(kCasedForm)) return {};
  return lowercase_text(key.substr(kCasedForm.size()));
}

std::string content_fingerprint(std::string_view text) {
  std::string normal;
  normal.reserve(text.size());
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = core::decode_utf8(text, pos);
    if (!core::is_alphanumeric(cp)) {
      gap = true;
      continue;
    }
    if (gap && !normal.empty()) normal.push_back(' ');
    gap = false;
    if (cp < 0x80) {
      normal.push_back(cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp - 'A' + 'a') : static_cast<char>(cp));
      continue;
    }
    // One character on its own has no word context, so a capital sigma
    // lowercases to the medial form.
    icu::UnicodeString one(static_cast<UChar32>(cp));
    one.toLower(icu::Locale::getRoot());
    one.toUTF8String(normal);
  }
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char byte : normal) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[h & 0xf];
    h >>= 4;
  }
  return out;
}

}  // namespace kelno::loop
