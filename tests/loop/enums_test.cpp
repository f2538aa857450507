/*
 * These tests pin how statuses, action kinds and severities are read from JSON, and the exact
 * error text for input that is refused. A value may be a plain string or a map with a single key
 * whose value is null. The tests also fix some numeric values and the order of severities, so
 * reordering the enumerators would break them.
 */
#include "loop/records/enums.hpp"

#include <gtest/gtest.h>

#include "loop_json.hpp"

namespace kelno::loop {
namespace {

using testing::capture;

// Folds both outcomes into one string, a name or an error message, so that one table can hold good
// and bad input.
std::string status_of(std::string_view text) {
  auto r = read_rec_status(capture(text));
  return r ? std::string(name(*r)) : r.error().to_string();
}

TEST(EnumsTest, StatusesAndKindsReadByExactName) {
  const std::string seven =
      "one of `pending`, `approved`, `rejected`, `applied`, `rolled_back`, `expired`, `withdrawn`";
  struct Case {
    std::string_view text;
    std::string outcome;
  };
  // Names match case exactly, so "Pending" is unknown. A map with no key or with two is refused
  // before its contents matter.
  const Case cases[] = {
      {R"("rolled_back")", "rolled_back"},
      {R"("withdrawn")", "withdrawn"},
      {R"({"expired":null})", "expired"},
      {R"("Pending")", "unknown variant `Pending`, expected " + seven},
      {R"({"pending":true})", "invalid type: boolean `true`, expected unit variant"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"pending":null,"applied":null})", "invalid value: map, expected map with a single key"},
      {"4", "invalid type: integer `4`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(c.text), c.outcome) << c.text;
  EXPECT_EQ(static_cast<int>(read_rec_status(capture(R"("rolled_back")")).value()), 4);
  EXPECT_EQ(static_cast<int>(read_rec_status(capture(R"("withdrawn")")).value()), 6);
  EXPECT_EQ(read_action_kind(capture(R"({"revise":null})")).value(), ActionKind::Revise);
  EXPECT_EQ(static_cast<int>(ActionKind::Revise), 8);
}

TEST(EnumsTest, Severities) {
  EXPECT_EQ(read_severity(capture(R"({"high":null})")).value(), Severity::High);
  EXPECT_EQ(read_severity(capture(R"({"high":1})")).error().to_string(),
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(read_severity(capture(R"("Low")")).error().to_string(),
            "unknown variant `Low`, expected one of `info`, `low`, `medium`, `high`");
  EXPECT_LT(Severity::Info, Severity::Low);
  EXPECT_LT(Severity::Medium, Severity::High);
  EXPECT_EQ(severity_from_text(" \"medium\" \n").value(), Severity::Medium);
  EXPECT_EQ(opt_severity_from_text("null").value(), std::nullopt);
  // Reading from text adds a position to the error. In the next case "low" with its quotes fills
  // columns 1 to 5, so the stray x is at column 7.
  EXPECT_EQ(severity_from_text("null").error().to_string(), "invalid type: null, expected string or map at line 1 column 4");
  EXPECT_EQ(severity_from_text("\"low\" x").error().to_string(), "trailing characters at line 1 column 7");
}

}  // namespace
}  // namespace kelno::loop
