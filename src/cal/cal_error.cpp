/*
 * Looks up an error's number and message pattern by its kind and renders them as text. The table
 * is expanded from the same list as CalErrorKind, so row order and enum order agree and a kind can
 * index it directly. Placeholders are filled each time a message is asked for; the CalError keeps
 * just the raw arguments.
 */
#include "cal/cal_error.hpp"

#include <array>
#include <cstdio>

namespace kelno::cal {
namespace {

struct ErrorEntry {
  std::uint16_t number;
  std::string_view message;
};

constexpr std::array kErrorTable{
#define KELNO_CAL_ERROR_ROW(name, number, message) ErrorEntry{number, message},
    KELNO_CAL_ERRORS(KELNO_CAL_ERROR_ROW)
#undef KELNO_CAL_ERROR_ROW
};

// The index is not checked, so kind must be one of the listed enumerators.
const ErrorEntry& entry(CalErrorKind kind) { return kErrorTable[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string fill_placeholders(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  // Counts the "{}" seen so far, past the end of args too, so a missing argument prints as
  // nothing.
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      if (next < args.size()) out += args[next];
      ++next;
      ++i;
      continue;
    }
    // "{1}" leaves next alone: with the arguments a and b, "{} {} {1}" gives "a b b". compare
    // stops at the end of the pattern, so a lone brace there is copied as text.
    if (pattern.compare(i, 3, "{1}") == 0) {
      if (args.size() > 1) out += args[1];
      i += 2;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

CalError::CalError(CalErrorKind kind, std::vector<std::string> args, std::optional<Span> span,
                   std::optional<std::string> hint)
    : kind_(kind), args_(std::move(args)), span_(span), hint_(std::move(hint)) {}

CalError CalError::unexpected(std::string expected, std::string found, std::optional<Span> span,
                              std::optional<std::string> hint) {
  return CalError(CalErrorKind::UnexpectedToken, {std::move(expected), std::move(found)}, span,
                  std::move(hint));
}

std::uint16_t CalError::number() const { return entry(kind_).number; }

std::string CalError::code() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "CAL-E%03u", static_cast<unsigned>(number()));
  return buf;
}

std::string_view CalError::expected() const {
  return kind_ == CalErrorKind::UnexpectedToken && !args_.empty() ? std::string_view(args_[0])
                                                                  : std::string_view();
}

std::string_view CalError::found() const {
  return kind_ == CalErrorKind::UnexpectedToken && args_.size() > 1 ? std::string_view(args_[1])
                                                                    : std::string_view();
}

std::string CalError::message() const { return fill_placeholders(entry(kind_).message, args_); }

std::string CalError::to_string() const { return code() + ": " + message(); }

}  // namespace kelno::cal
