#pragma once
// The one error type of JSON reading. A message is built from a small fixed
// set of patterns (see json_extract.hpp); when the failure comes from reading
// text, the line and column where the reader stood are appended to the
// display text. Other error families carry the display text as their payload.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace kelno::core {

// Line counts from 1; column counts bytes from the last line feed, so the
// first byte of a line is column 1 and column 0 means "before any byte".
struct JsonPosition {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

class JsonError {
 public:
  explicit JsonError(std::string message, std::optional<JsonPosition> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  const std::string& message() const { return message_; }
  const std::optional<JsonPosition>& position() const { return position_; }

  // Errors raised on a capture carry no position of their own; the text
  // reader they pass through gives them its own. An existing position wins.
  JsonError with_position_if_missing(JsonPosition position) &&;

  // The message, then " at line L column C" when the position is known.
  std::string to_string() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string message_;
  std::optional<JsonPosition> position_;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

}  // namespace kelno::core
