#include "trigger/clock.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace kelno::trigger {
namespace {

constexpr const char* kNowVariable = "KELNO_TRIGGER_NOW_MS";

// An optional sign, then digits only.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the most negative value is in range.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc{} || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

}  // namespace

TriggerResult<std::int64_t> SystemClock::now_ms() const {
  if (const char* fixed = std::getenv(kNowVariable); fixed != nullptr) {
    if (auto value = parse_signed(fixed)) return *value;
    // The clock's refusal travels as a malformed-input error: the value the
    // host configured is not a usable instant.
    return std::unexpected(TriggerError::malformed(std::string(kNowVariable) + " is set but not an integer: " +
                                                   core::schedule::quote_text(fixed)));
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace kelno::trigger
