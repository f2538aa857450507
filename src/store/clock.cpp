/*
 * Turns wall-clock milliseconds, from an environment variable or else the system clock, into the
 * store's time values. now_ms and check_clock_env share one UTF-8 test and one parser, so a value
 * the check reports is one now_ms would ignore.
 */
#include "store/clock.hpp"

#include <chrono>
#include <cstdlib>

#include "core/text/unicode.hpp"

namespace kelno::store {
namespace {

constexpr const char* kVar = "KELNO_LOOP_NOW_MS";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::int64_t system_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

std::optional<std::int64_t> parse_epoch_ms(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side so that INT64_MIN parses.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiply, because signed overflow is undefined. Division truncates towards
    // zero: with value at -922337203685477580, digit 8 gives that same bound and reaches
    // INT64_MIN, while digit 9 gives -922337203685477579 and is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 parses only with a minus sign.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

std::int64_t now_ms() {
  const char* raw = std::getenv(kVar);
  if (raw == nullptr) return system_ms();
  const std::string_view text(raw);
  if (!core::is_valid_utf8(text)) return system_ms();
  if (auto v = parse_epoch_ms(text)) return *v;
  return system_ms();
}

// Shifted as unsigned, so a negative pinned value keeps its bit pattern; 1 ms becomes 65536.
std::int64_t hlc_now() { return static_cast<std::int64_t>(static_cast<std::uint64_t>(now_ms()) << 16); }

core::Result<void> check_clock_env() {
  const char* raw = std::getenv(kVar);
  if (raw == nullptr) return {};
  const std::string_view text(raw);
  // Text that is not UTF-8 passes here and now_ms ignores it; an empty value is reported.
  if (!core::is_valid_utf8(text) || parse_epoch_ms(text)) return {};
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return std::unexpected(
      core::KelnoError::validation("KELNO_LOOP_NOW_MS is set but not epoch milliseconds: " + quoted));
}

}  // namespace kelno::store
