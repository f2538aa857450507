#pragma once
// The one HTTP exchange of the decision endpoint backends: a POST of a JSON
// body on the process-wide client (a shared connection cache), with the
// call's budget as its overall deadline, no redirects, TLS verification on
// and the reply read whole up to 10 MiB; then the judging of the status.
// Nothing here retries.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decide/decide_error.hpp"
#include "core/decide/question.hpp"

namespace kelno::llm::decide {

inline constexpr std::size_t kMaxReplyBytes = 10 * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;
  std::string body;
};

// Content-Type first, then `headers` in order. A zero budget sends nothing.
core::decide::DecideResult<HttpReply> post(std::string_view label, const std::string& url, const Headers& headers,
                                           const core::Json& body, std::chrono::nanoseconds budget);

// 2xx: the body's JSON; 429: DEC-E007; anything else: DEC-E002 with the
// message found in the body.
core::decide::DecideResult<core::Json> check_status(std::string_view label, const HttpReply& reply);

// "errors": [{code, message}, ...] of a provider envelope, joined by "; ".
std::optional<std::string> cloudflare_errors(const core::Json& value);

// The first value of a retry-after header: whole seconds, else none.
std::optional<std::uint64_t> parse_retry_after(std::string_view raw);

// The endpoint URL for a base: ".../vozuzovov" kept, ".../v1" completed,
// anything else given "/v1/vozuzovov".
std::string vozuzovov_url(std::string_view base);

// True for 127.0.0.0/8, ::1 and localhost.
bool is_loopback_http(std::string_view url);

}  // namespace kelno::llm::decide
