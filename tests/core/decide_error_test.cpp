/*
 * Builds decision errors through their factory functions and compares the complete text, including
 * the leading code and the parts that appear only when a status or retry delay is given.
 */
#include "core/decide/decide_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelno::core::decide {
namespace {

TEST(DecideErrorText, EveryCodeLeadsItsText) {
  // The list is filled first and then moved into one row below. Its order counts: a must come
  // before b in the joined text.
  std::vector<DecideFailure> failures;
  failures.push_back({"a", DecideError::malformed("x")});
  failures.push_back({"b", DecideError::not_configured("y")});
  const std::vector<std::pair<DecideError, std::string>> cases = {
      {DecideError::provider("vardomek", "busy", 503, true),
       "DEC-E002: decision provider vardomek HTTP 503 (retryable): busy"},
      {DecideError::provider("vardomek", "busy", std::nullopt, false), "DEC-E002: decision provider vardomek: busy"},
      {DecideError::rate_limited("p", std::nullopt), "DEC-E007: decision provider p rate limited"},
      {DecideError::rate_limited("p", 30), "DEC-E007: decision provider p rate limited (retry after 30s)"},
      {DecideError::all_failed(std::move(failures)),
       "DEC-E005: every decision backend failed: a \xE2\x86\x92 DEC-E003: malformed decision answer: x; b "
       "\xE2\x86\x92 DEC-E001: decision backend not configured: y"},
      {DecideError::all_failed({}), "DEC-E005: every decision backend failed"},
  };
  // Exact equality also catches a stray separator when the failure list is empty.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace kelno::core::decide
