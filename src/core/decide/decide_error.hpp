#pragma once
// The one error type of the decision protocol. Callers show the display
// text to users, so every failure starts with its code; codes and templates
// live in one table in decide_error.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelno::core::decide {

// Declaration order is the order of the code table (DEC-E001 first).
enum class DecideErrorKind : std::uint8_t {
  NotConfigured,
  Provider,
  Malformed,
  Deadline,
  AllFailed,
  InvalidQuestion,
  RateLimited,
  Pseudonymization,
};

struct DecideFailure;

class DecideError {
 public:
  static DecideError not_configured(std::string message) { return {DecideErrorKind::NotConfigured, std::move(message)}; }
  static DecideError malformed(std::string message) { return {DecideErrorKind::Malformed, std::move(message)}; }
  static DecideError deadline(std::string message) { return {DecideErrorKind::Deadline, std::move(message)}; }
  static DecideError invalid_question(std::string message) {
    return {DecideErrorKind::InvalidQuestion, std::move(message)};
  }
  static DecideError pseudonymization(std::string message) {
    return {DecideErrorKind::Pseudonymization, std::move(message)};
  }
  // `retryable` only informs the caller; a chain decides by kind and status.
  static DecideError provider(std::string provider, std::string message, std::optional<std::uint16_t> status,
                              bool retryable);
  static DecideError rate_limited(std::string provider, std::optional<std::uint64_t> retry_after_secs);
  // One pair per chain member, in chain order.
  static DecideError all_failed(std::vector<DecideFailure> failures);

  DecideErrorKind kind() const { return kind_; }
  // "DEC-E001" ... "DEC-E008".
  std::string_view code() const;
  const std::string& message() const { return message_; }
  const std::string& provider_name() const { return provider_; }
  std::optional<std::uint16_t> status() const { return status_; }
  bool retryable() const { return retryable_; }
  std::optional<std::uint64_t> retry_after_secs() const { return retry_after_secs_; }
  const std::vector<DecideFailure>& failures() const { return failures_; }

  // The display text: the code, ": ", then the variant's text.
  std::string to_string() const;

 private:
  // Defined below DecideFailure: it builds `failures_`, whose element type
  // must be complete where that happens.
  DecideError(DecideErrorKind kind, std::string message);

  DecideErrorKind kind_;
  std::string message_;
  std::string provider_;
  std::optional<std::uint16_t> status_;
  bool retryable_ = false;
  std::optional<std::uint64_t> retry_after_secs_;
  std::vector<DecideFailure> failures_;
};

struct DecideFailure {
  std::string backend;  // the member's describe text
  DecideError error;
};

inline DecideError::DecideError(DecideErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {}

}  // namespace kelno::core::decide
