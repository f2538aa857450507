#pragma once
// The one error type of the decision protocol. Each variant owns its code
// ("DEC-E001" ... "DEC-E008", in variant order); the display text is the
// code, ": " and the variant's text, built in decide_error.cpp from one table.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelno::core {

class DecideError;

namespace decide {
struct NotConfigured {
  std::string message;
};
struct Provider {
  std::string provider;
  std::string message;
  std::optional<std::uint16_t> status;
  bool retryable = false;
};
struct Malformed {
  std::string message;
};
struct Deadline {
  std::string message;
};
// One (backend description, error) pair per chain member, in chain order.
struct AllFailed {
  std::vector<std::pair<std::string, DecideError>> failures;
};
struct InvalidQuestion {
  std::string message;
};
struct RateLimited {
  std::string provider;
  std::optional<std::uint64_t> retry_after_secs;
};
struct Pseudonymization {
  std::string message;
};
}  // namespace decide

class DecideError {
 public:
  using Variant = std::variant<decide::NotConfigured, decide::Provider, decide::Malformed, decide::Deadline,
                               decide::AllFailed, decide::InvalidQuestion, decide::RateLimited,
                               decide::Pseudonymization>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  DecideError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& value() const { return value_; }
  // "DEC-E001" ... "DEC-E008".
  std::string_view code() const;
  std::string to_string() const;

 private:
  Variant value_;
};

}  // namespace kelno::core
