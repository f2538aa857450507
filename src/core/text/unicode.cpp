/*
 * Validates, normalises, classifies and encodes UTF-8 text, mostly through ICU. Normalisation
 * works on UTF-16, so text is converted there and back, and each conversion runs twice: once to
 * learn the length, once to fill the buffer. Pure ASCII skips all that, since it is in NFC by
 * definition. The one shared state is the normalizer pointer, fetched on first use and kept for
 * the life of the process.
 */
#include "core/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kelno::core {
namespace {

// Null when ICU cannot supply the instance, and it then stays null, because the lambda runs only
// once; callers must test for it.
const UNormalizer2* nfc_normalizer() {
  // ICU hands out a process-wide singleton; caching the pointer saves the lookup.
  static const UNormalizer2* normalizer = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFCInstance(&status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return normalizer;
}

// Ill-formed text leaves a failure in `status`; the returned vector means nothing until that has
// been checked.
std::vector<UChar> to_utf16(std::string_view text, UErrorCode& status) {
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  // Asking for the length without a buffer makes ICU report an overflow for non-empty text. Only
  // that expected status is cleared, so real failures still reach the caller.
  if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
  std::vector<UChar> out(static_cast<std::size_t>(length));
  if (U_SUCCESS(status) && length > 0) {
    u_strFromUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  }
  return out;
}

bool ascii_only(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t at = 0;
  while (at < n) {
    // ASCII, by far the most common text, is passed eight bytes at a time.
    if (n - at >= 8) {
      std::uint64_t word = 0;
      // memcpy because `s + at` need not be aligned for a 64-bit read. The mask picks the top bit
      // of each byte, so byte order does not matter.
      std::memcpy(&word, s + at, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    if (s[at] < 0x80) {
      ++at;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, at, n, c);
    if (c < 0) return false;
  }
  return true;
}

bool is_nfc(std::string_view text) {
  if (ascii_only(text)) return true;
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> utf16 = to_utf16(text, status);
  // Ill-formed text counts as not normalised; this function has no way to report an error.
  if (U_FAILURE(status) || nfc_normalizer() == nullptr) return false;
  const UBool yes =
      unorm2_isNormalized(nfc_normalizer(), utf16.data(), static_cast<int32_t>(utf16.size()), &status);
  return U_SUCCESS(status) && yes;
}

Result<std::string> to_nfc(std::string_view text) {
  if (ascii_only(text)) return std::string(text);
  if (!is_valid_utf8(text)) return std::unexpected(KelnoError::validation("text is not valid UTF-8"));
  const UNormalizer2* normalizer = nfc_normalizer();
  if (normalizer == nullptr) return std::unexpected(KelnoError::internal("NFC normalizer unavailable"));
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> utf16 = to_utf16(text, status);
  if (U_FAILURE(status)) return std::unexpected(KelnoError::validation("text is not valid UTF-8"));
  const auto length16 = static_cast<int32_t>(utf16.size());
  // Skip the work when the text is already normalised.
  const int32_t prefix = unorm2_spanQuickCheckYes(normalizer, utf16.data(), length16, &status);
  // The quick check stops at the first character it cannot be sure of, so a shorter prefix does
  // not prove the text unnormalised; the full pass below settles it.
  if (U_SUCCESS(status) && prefix == length16) return std::string(text);
  // ICU functions do nothing when handed a failed status, so one left by the quick check must not
  // reach the next call.
  status = U_ZERO_ERROR;
  // Only a first size: if it is too small, ICU returns the length needed and the retry uses
  // exactly that.
  std::vector<UChar> normalised(static_cast<std::size_t>(length16) * 3 + 16);
  int32_t out16 = unorm2_normalize(normalizer, utf16.data(), length16, normalised.data(),
                                   static_cast<int32_t>(normalised.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    normalised.resize(static_cast<std::size_t>(out16));
    out16 = unorm2_normalize(normalizer, utf16.data(), length16, normalised.data(), out16, &status);
  }
  if (U_FAILURE(status)) return std::unexpected(KelnoError::internal("NFC normalisation failed"));
  int32_t out8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out8, normalised.data(), out16, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(out8), '\0');
  u_strToUTF8(out.data(), out8, nullptr, normalised.data(), out16, &status);
  if (U_FAILURE(status)) return std::unexpected(KelnoError::internal("NFC normalisation failed"));
  return out;
}

bool is_white_space(char32_t code_point) {
  // The ASCII white space characters, answered without a property look-up:
  // trimming runs over every line of a streamed reply.
  if (code_point < 0x80) return code_point == 0x20 || (code_point >= 0x09 && code_point <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

// `pos` must be below the length of the text, since the first byte is read without a check.
char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto at = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(s, at, static_cast<int32_t>(text.size()), c);
  if (c < 0) {
    // One byte, not whatever U8_NEXT consumed, so a valid character right after a broken sequence
    // is not swallowed and a loop over `pos` still ends.
    pos += 1;
    return U'\uFFFD';
  }
  pos = static_cast<std::size_t>(at);
  return static_cast<char32_t>(c);
}

// The lead byte gives the length and the highest bits, each further byte six more: U+20AC becomes
// E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_alphanumeric(char32_t code_point) {
  if (code_point < 0x80) {
    return (code_point >= U'a' && code_point <= U'z') || (code_point >= U'A' && code_point <= U'Z') ||
           (code_point >= U'0' && code_point <= U'9');
  }
  const auto c = static_cast<UChar32>(code_point);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  // Numbers need this second test because many are not Alphabetic: U+00BD, the one-half sign,
  // passes only as U_OTHER_NUMBER.
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace kelno::core
