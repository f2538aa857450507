/*
 * Builds decision errors and turns them into their display text. The factories store only the
 * fields their kind needs, and to_string later joins the kind's code and lead text from one shared
 * table with those fields. A failed chain nests: each failure's own error is rendered by the same
 * to_string.
 */
#include "core/decide/decide_error.hpp"

#include <array>
#include <string_view>

namespace kelno::core::decide {
namespace {

// One row of the table: a kind's code and the fixed words that follow it.
struct ErrorText {
  std::string_view code;
  // The text after "CODE: " for the variants that carry only a message.
  std::string_view lead;
};

// Indexed by the numeric value of DecideErrorKind, so a row must sit at its enumerator's position:
// RateLimited is 6 and reads DEC-E007.
constexpr std::array<ErrorText, 8> kTable{{
    {"DEC-E001", "decision backend not configured: "},
    {"DEC-E002", "decision provider "},
    {"DEC-E003", "malformed decision answer: "},
    {"DEC-E004", "decision deadline exceeded: "},
    {"DEC-E005", "every decision backend failed"},
    {"DEC-E006", "invalid decision question: "},
    {"DEC-E007", "decision provider "},
    {"DEC-E008", "egress pseudonymization failed; the decision request was not sent: "},
}};

// The index is not range-checked, so a new kind needs a new row and a larger array size.
const ErrorText& entry(DecideErrorKind kind) { return kTable[static_cast<std::size_t>(kind)]; }

}  // namespace

DecideError DecideError::provider(std::string provider, std::string message, std::optional<std::uint16_t> status,
                                  bool retryable) {
  DecideError e(DecideErrorKind::Provider, std::move(message));
  e.provider_ = std::move(provider);
  e.status_ = status;
  e.retryable_ = retryable;
  return e;
}

DecideError DecideError::rate_limited(std::string provider, std::optional<std::uint64_t> retry_after_secs) {
  // The message stays empty; the text comes wholly from the provider name and the optional wait.
  DecideError e(DecideErrorKind::RateLimited, {});
  e.provider_ = std::move(provider);
  e.retry_after_secs_ = retry_after_secs;
  return e;
}

DecideError DecideError::all_failed(std::vector<DecideFailure> failures) {
  DecideError e(DecideErrorKind::AllFailed, {});
  e.failures_ = std::move(failures);
  return e;
}

std::string_view DecideError::code() const { return entry(kind_).code; }

std::string DecideError::to_string() const {
  const ErrorText& e = entry(kind_);
  std::string out(e.code);
  out += ": ";
  out += e.lead;
  switch (kind_) {
    case DecideErrorKind::Provider:
      out += provider_;
      if (status_) out += " HTTP " + std::to_string(*status_);
      if (retryable_) out += " (retryable)";
      out += ": ";
      out += message_;
      break;
    case DecideErrorKind::RateLimited:
      out += provider_;
      out += " rate limited";
      if (retry_after_secs_) out += " (retry after " + std::to_string(*retry_after_secs_) + "s)";
      break;
    case DecideErrorKind::AllFailed:
      for (std::size_t i = 0; i < failures_.size(); ++i) {
        // The lead has no colon of its own, so the first failure adds it and later ones are split
        // by "; ". With no failures the text ends after the lead.
        out += i == 0 ? ": " : "; ";
        out += failures_[i].backend;
        out += " \xE2\x86\x92 ";
        out += failures_[i].error.to_string();
      }
      break;
    default:
      out += message_;
      break;
  }
  return out;
}

}  // namespace kelno::core::decide
