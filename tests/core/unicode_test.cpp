#include "core/text/unicode.hpp"
#include "core/text/trim.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "core/crypto/sha256.hpp"
#include "core/hash.hpp"

namespace kelno::core {
namespace {

TEST(UnicodeTest, NfcComposesAndKeepsComposedText) {
  EXPECT_EQ(*to_nfc("caf\x65\xCC\x81"), "caf\xC3\xA9");   // e + combining acute
  EXPECT_EQ(*to_nfc("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(*to_nfc(std::string("a\0b", 3)), std::string("a\0b", 3));  // a NUL never cuts text
  EXPECT_TRUE(is_nfc("caf\xC3\xA9"));
  EXPECT_FALSE(is_nfc("caf\x65\xCC\x81"));
  EXPECT_FALSE(to_nfc("\xC3").has_value());
  EXPECT_FALSE(to_nfc("\xED\xA0\x80").has_value());  // an encoded surrogate
}

TEST(UnicodeTest, WhiteSpaceProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\u00A0', U'\u2028', U'\u3000', U'\u0085'}) EXPECT_TRUE(is_white_space(c));
  for (char32_t c : {U'a', U'\u200B', U'_'}) EXPECT_FALSE(is_white_space(c));
  // ASCII is answered without the property table; it must agree with it.
  for (char32_t c = 0; c < 0x100; ++c) {
    EXPECT_EQ(is_white_space(c), u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0) << static_cast<unsigned>(c);
  }
}

// Trimming steps back over continuation bytes to the character they belong
// to; bytes that belong to none (after a blank, or alone) are ill-formed text,
// which is kept, never taken for white space.
TEST(UnicodeTest, TrimKeepsIllFormedBytesAtTheEdges) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {" a \u3000", "a"},
      {"x \x83", "x \x83"},
      {" \x83", "\x83"},
      {"\x83 ", "\x83"},
      {"a\xE2\x80", "a\xE2\x80"},
      {"a \xE2\x80\x83", "a"},  // U+2003, a whole character
  };
  for (const auto& c : cases) EXPECT_EQ(kelno::core::trim_white_space(c.text), c.trimmed) << c.text;
}

// An optional setting given as white space (a no-break space included) is
// not given; one with text is given trimmed.
TEST(UnicodeTest, TrimmedOrNoneDropsBlankSettings) {
  using kelno::core::trimmed_or_none;
  EXPECT_EQ(trimmed_or_none(std::nullopt), std::nullopt);
  EXPECT_EQ(trimmed_or_none(std::string()), std::nullopt);
  EXPECT_EQ(trimmed_or_none(std::string(" \t\u00A0\n")), std::nullopt);
  EXPECT_EQ(trimmed_or_none(std::string(" host:a \u3000")), std::optional<std::string>("host:a"));
}

TEST(Sha256Test, KnownDigestAndIncrementalForm) {
  EXPECT_EQ(Hash(sha256("abc")).to_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 incremental;
  incremental.update("a");
  incremental.update("bc");
  EXPECT_EQ(incremental.finish(), sha256("abc"));
}

}  // namespace
}  // namespace kelno::core
