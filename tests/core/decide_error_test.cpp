#include "core/decision/decide_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelno::core {
namespace {

TEST(DecideErrorText, EveryCodeLeadsItsText) {
  using namespace decide;
  const std::vector<std::pair<DecideError, std::string>> cases = {
      {Provider{"vardomek", "busy", 503, true}, "DEC-E002: decision provider vardomek HTTP 503 (retryable): busy"},
      {Provider{"vardomek", "busy", std::nullopt, false}, "DEC-E002: decision provider vardomek: busy"},
      {RateLimited{"p", std::nullopt}, "DEC-E007: decision provider p rate limited"},
      {RateLimited{"p", 30}, "DEC-E007: decision provider p rate limited (retry after 30s)"},
      {AllFailed{{{"a", DecideError(Malformed{"x"})}, {"b", DecideError(NotConfigured{"y"})}}},
       "DEC-E005: every decision backend failed: a \xE2\x86\x92 DEC-E003: malformed decision answer: x; b "
       "\xE2\x86\x92 DEC-E001: decision backend not configured: y"},
      {AllFailed{}, "DEC-E005: every decision backend failed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace kelno::core
