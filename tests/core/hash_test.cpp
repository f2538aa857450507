/*
 * Pins how a hash is built from hex text and from raw bytes, with the exact error text when either
 * is refused. Accepted values are checked through their lower-case printout, their bytes, and
 * their use as a hash key.
 */
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelno::core {
namespace {

// 64 digits, two for each of the 32 bytes. Some must be letters, or the upper-case test would
// change nothing.
const std::string kDigits = "7de30955389153bb885f1a56ec802a4685c2f8d82a41419efec9fe233ceee187";

struct BadHex {
  std::string text;
  std::string message;
};

TEST(HashTest, FromHexRefusesWithExactText) {
  // An odd digit count is reported before a bad character or a wrong length: "zz" plus 61 digits
  // is 63 characters, and the z goes unmentioned. Empty text has an even count and decodes to 0
  // bytes, so it gets the length message, as do 66 digits with 33 bytes.
  const BadHex cases[] = {
      {"", "FMT-E001: format error: hash must be 32 bytes, got 0"},
      {kDigits.substr(1), "FMT-E001: format error: invalid hex hash: Odd number of digits"},
      {"zz" + kDigits.substr(3), "FMT-E001: format error: invalid hex hash: Odd number of digits"},
      {kDigits + "ab", "FMT-E001: format error: hash must be 32 bytes, got 33"},
      {" " + kDigits, "FMT-E001: format error: invalid hex hash: Odd number of digits"},
      {" " + kDigits.substr(1), "FMT-E001: format error: invalid hex hash: Invalid character ' ' at position 0"},
      {kDigits.substr(0, 5) + "g" + kDigits.substr(6),
       "FMT-E001: format error: invalid hex hash: Invalid character 'g' at position 5"},
      {"\t" + kDigits.substr(1), "FMT-E001: format error: invalid hex hash: Invalid character '\\t' at position 0"},
      {"0x" + kDigits.substr(2), "FMT-E001: format error: invalid hex hash: Invalid character 'x' at position 1"},
      // A two-byte character counts as two bytes; its first byte is reported.
      {"ab\xC3\xA9" + kDigits.substr(4),
       "FMT-E001: format error: invalid hex hash: Invalid character '\xC3\x83' at position 2"},
      {"\x7f" + kDigits.substr(1), "FMT-E001: format error: invalid hex hash: Invalid character '\\u{7f}' at position 0"},
      {"'" + kDigits.substr(1), "FMT-E001: format error: invalid hex hash: Invalid character '\\'' at position 0"},
  };
  for (const auto& c : cases) {
    auto parsed = Hash::from_hex(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().to_string(), c.message) << c.text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Format);
  }
}

TEST(HashTest, UpperCaseParsesAndPrintsLowerCase) {
  std::string upper = kDigits;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto parsed = Hash::from_hex(upper);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->to_hex(), kDigits);
  EXPECT_EQ(*Hash::from_hex(parsed->to_hex()), *parsed);
}

TEST(HashTest, TryFromBytes) {
  const std::string shorter(31, 'a');
  auto refused = Hash::try_from_bytes(shorter);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "FMT-E001: format error: hash requires 32 bytes, got 31");

  // Longer input is accepted and cut to its first 32 bytes. Each byte holds its own index, so a
  // shifted copy would show.
  std::string longer(40, '\0');
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<char>(i);
  auto taken = Hash::try_from_bytes(longer);
  ASSERT_TRUE(taken.has_value());
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(taken->bytes()[i], i);
}

TEST(HashTest, UsableAsHashKey) {
  const Hash a = *Hash::from_hex(kDigits);
  Hash::Bytes other = a.bytes();
  // Flips the lowest bit of the last byte, so equality and std::hash must both take in the end of
  // the value.
  other[31] ^= 1;
  const Hash b(other);
  EXPECT_NE(a, b);
  EXPECT_NE(std::hash<Hash>{}(a), std::hash<Hash>{}(b));
}

}  // namespace
}  // namespace kelno::core
