/*
 * Pins the readers for ISO 8601 times and Base64 text. Both return an empty optional for refused
 * input, so a refusal can't be mistaken for time 0 or for an empty byte string.
 */
#include <gtest/gtest.h>

#include "core/text/b64.hpp"
#include "core/text/iso8601.hpp"

namespace kelno::core {
namespace {

constexpr std::int64_t kNewYear = 1'704'067'200'000;  // 2024-01-01T00:00:00Z

TEST(Iso8601, ReadsTheCommonForms) {
  // An offset is taken away from the local time, so 01:00 at +01:00 and 23:00 the day before at
  // -01:00 are the same instant. A missing zone means UTC. Month 13 is refused, yet 31 February
  // 2024 runs on to 2 March.
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2024-01-01", kNewYear},
      {"2024-01-01T00:00:00Z", kNewYear},
      {"2024-01-01T00:00:00z", kNewYear},
      {"2024-01-01 00:00:00Z", kNewYear},
      {"2024-01-01T01:00:00+01:00", kNewYear},
      {"2024-01-01T01:00:00+0100", kNewYear},
      {"2024-01-01T01:00:00+01", kNewYear},
      {"2023-12-31T23:00:00-01:00", kNewYear},
      {"2024-01-01T00:00:00.5Z", kNewYear + 500},
      {"2024-01-01T00:00:00.05Z", kNewYear + 50},
      {"2024-01-01T00:00:00.123456Z", kNewYear + 123},
      {"2024-01-01T00:00:00.", kNewYear},
      {"2024-01-01T00:00:00.Z", kNewYear},
      {"2024-01-01T00:00:00", kNewYear},
      {"  2024-01-01T00:00:00Z \n", kNewYear},
      {"2024-01-01X", kNewYear},
      {"2024-02-31", 1'709'337'600'000},
      {"2024-01-01T00:00", std::nullopt},
      {"2024-01-01T00:00:00X", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"2024/01/01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_to_ms(c.text), c.ms) << '"' << c.text << '"';
}

TEST(Iso8601, DaysFromCivil) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
  // Year 0 exists and is a leap year: 1 January of year 1 lies 306 days later, and 1 January of
  // year -1 lies 365 + 60 days earlier.
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(days_from_civil(1, 1, 1), -719162);
  EXPECT_EQ(days_from_civil(-1, 1, 1), -719893);
}

TEST(Base64, DecodesLenientlyAboutPaddingOnly) {
  // Bits that fill no whole byte are dropped: "QQ" carries 12 bits and gives one byte, "Q" carries
  // 6 and gives none.
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"QUJD", "ABC"}, {"QQ", "A"},  {"QQ=", "A"},   {"QQ==", "A"},         {"QQ===", "A"},
      {"QUI", "AB"},   {"Q", ""},    {"", ""},       {"===", ""},           {" QUJD\n", "ABC"},
      {"QU JD", std::nullopt},       {"QQ==QQ==", std::nullopt},          {"-_8", std::nullopt},
      {"Q\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(b64_decode(c.text), c.bytes) << '"' << c.text << '"';
  EXPECT_EQ(b64_decode("+/8="), std::string("\xFB\xFF"));
}

}  // namespace
}  // namespace kelno::core
