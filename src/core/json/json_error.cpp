/*
 * Gives a JsonError its position at most once and renders it; the setter works on an expiring
 * error and moves it through, message included.
 */
#include "core/json/json_error.hpp"

namespace kelno::core {

JsonError JsonError::with_position_if_missing(JsonPosition position) && {
  if (!position_) position_ = position;
  return std::move(*this);
}

std::string JsonError::to_string() const {
  if (!position_) return message_;
  std::string out = message_;
  out.append(" at line ")
      .append(std::to_string(position_->line))
      .append(" column ")
      .append(std::to_string(position_->column));
  return out;
}

}  // namespace kelno::core
