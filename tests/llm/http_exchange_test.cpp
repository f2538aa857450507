/*
 * Checks the pure helpers around a decision provider's HTTP call, with no network involved:
 * building the endpoint URL, reading a retry delay, turning a reply into an error text, and
 * telling whether a plain http URL points at the local machine. Each test is a table of inputs and
 * exact results.
 */
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "llm/decide/http_exchange.hpp"

namespace kelno::llm::decide {
namespace {

TEST(HttpExchange, EndpointUrls) {
  // Trailing slashes are trimmed and a version segment or full path already present is not added
  // twice. The match is by case, so a base ending in /V1 still gets /v1 appended.
  const std::pair<std::string, std::string> cases[] = {
      {"https://h", "https://h/v1/vozuzovov"},       {"https://h/", "https://h/v1/vozuzovov"},
      {"https://h//", "https://h/v1/vozuzovov"},     {"https://h/v1", "https://h/v1/vozuzovov"},
      {"https://h/v1/", "https://h/v1/vozuzovov"},   {"https://h/api/v1/vozuzovov//", "https://h/api/v1/vozuzovov"},
      {"https://h/V1", "https://h/V1/v1/vozuzovov"}, {"  ", "/v1/vozuzovov"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(vozuzovov_url(base), url) << base;
}

TEST(HttpExchange, RetryAfterIsWholeSecondsOnly) {
  // Outer spaces and one plus sign are accepted. 18446744073709551616 is 2 to the 64th, one more
  // than the result type holds, and gives nullopt instead of wrapping to 0.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"7", 7}, {" +7 ", 7}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"7.5", std::nullopt},
      {"-7", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"7\x01", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [raw, seconds] : cases) EXPECT_EQ(parse_retry_after(raw), seconds) << raw;
}

TEST(HttpExchange, StatusMessagesFromTheBody) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {503, R"({"error": {"message": "busy"}})", "DEC-E002: decision provider p HTTP 503 (retryable): busy"},
      {400, R"({"detail": "too big"})", "DEC-E002: decision provider p HTTP 400: too big"},
      // A message that is not text ends the search: the raw body speaks.
      {400, R"({"message": 5, "detail": "ignored"})", R"(DEC-E002: decision provider p HTTP 400: {"message": 5, "detail": "ignored"})"},
      {404, "", "DEC-E002: decision provider p HTTP 404: (empty body)"},
      {418, R"({"errors": [{"code": 7003, "message": "M"}, "x", {"message": "plain"}]})",
       R"(DEC-E002: decision provider p HTTP 418: 7003: M; "x"; plain)"},
      {429, "", "DEC-E007: decision provider p rate limited"},
      {200, "nope", "DEC-E003: malformed decision answer: p: response is not JSON: "},
  };
  for (const Case& c : cases) {
    // Just the start of the text is compared, since the parser's own wording follows in the status
    // 200 case. That case also shows that a successful status with a body that isn't JSON is an
    // error.
    auto r = check_status("p", HttpReply{c.status, std::nullopt, c.body});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().to_string().substr(0, c.text.size()), c.text) << c.body;
  }
}

TEST(HttpExchange, LoopbackHosts) {
  // The whole 127 block counts, the name localhost matches in any case, and user info before the @
  // is skipped to find the host.
  for (std::string_view url : {"http://127.0.0.1:9/x", "http://127.1.2.3", "http://localhost:1", "http://LOCALHOST",
                               "http://[::1]:8/", "http://u:p@127.0.0.1/"}) {
    EXPECT_TRUE(is_loopback_http(url)) << url;
  }
  // The host must match as a whole, not by its beginning, and a loopback address placed before the
  // @ is user info, not the host. https is refused even for a loopback address.
  for (std::string_view url : {"http://127.0.0.1.example.com/", "http://10.0.0.1", "http://localhost.evil",
                               "https://127.0.0.1", "http://127.0.0.1@evil.com/", "http://[::2]/"}) {
    EXPECT_FALSE(is_loopback_http(url)) << url;
  }
}

}  // namespace
}  // namespace kelno::llm::decide
