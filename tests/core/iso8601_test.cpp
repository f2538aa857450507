/*
 * Runs a table of texts through iso8601_to_ms, comparing optionals so that the epoch's 0 stays
 * distinct from a refusal.
 */
#include <gtest/gtest.h>

#include "core/text/iso8601.hpp"

namespace kelno::core {
namespace {

TEST(Iso8601, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // 12:30:15 adds 45015000 to the day's start, +02:00 takes off 7200000 and -0130 adds 5400000.
  // The year takes four characters, sign included, so "-001" is year -1 and "24" is refused.
  const Case cases[] = {
      {"1970-01-01", 0},
      {"  2024-02-29  ", 1709164800000},
      {"2024-02-29x", 1709164800000},  // a date followed by another character is still the date
      {"2024-02-29T12:30:15Z", 1709209815000},
      {"2024-02-29 12:30:15.5z", 1709209815500},
      {"2024-02-29T12:30:15.123456", 1709209815123},
      {"2024-02-29T12:30:15+02:00", 1709202615000},
      {"2024-02-29T12:30:15-0130", 1709215215000},
      {"2024-02-29T12:30:15+02", 1709202615000},
      {"1969-12-31T23:59:59Z", -1000},
      {"-001-01-01", -62198755200000},
      {"2024-02-29T12:30", std::nullopt},
      {"2024-02-29T12:30:15Q", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"24-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(iso8601_to_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace kelno::core
