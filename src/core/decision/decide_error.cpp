/*
 * Gives each decision error its code and display text. Both follow from which variant is held: its
 * index picks the code and its type picks the wording, so the error needs no separate code field.
 */
#include "core/decision/decide_error.hpp"

#include <array>
#include <string_view>

namespace kelno::core {
namespace {

// Indexed by position in DecideError::Variant, so the two orders must change together.
// InvalidQuestion is the sixth alternative, index 5, and gets "DEC-E006".
constexpr std::array<std::string_view, 8> kCodes = {"DEC-E001", "DEC-E002", "DEC-E003", "DEC-E004",
                                                    "DEC-E005", "DEC-E006", "DEC-E007", "DEC-E008"};

// Merges the lambdas into one visitor. As each takes one concrete type, a variant left without a
// lambda fails to compile.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string_view DecideError::code() const { return kCodes[value_.index()]; }

// A provider "x" with status 503, retryable, and message "busy" gives "DEC-E002: decision provider
// x HTTP 503 (retryable): busy".
std::string DecideError::to_string() const {
  std::string out(code());
  out += ": ";
  std::visit(overloaded{
                 [&](const decide::NotConfigured& e) { out += "decision backend not configured: " + e.message; },
                 [&](const decide::Provider& e) {
                   out += "decision provider " + e.provider;
                   if (e.status) out += " HTTP " + std::to_string(*e.status);
                   if (e.retryable) out += " (retryable)";
                   out += ": " + e.message;
                 },
                 [&](const decide::Malformed& e) { out += "malformed decision answer: " + e.message; },
                 [&](const decide::Deadline& e) { out += "decision deadline exceeded: " + e.message; },
                 [&](const decide::AllFailed& e) {
                   out += "every decision backend failed";
                   for (std::size_t i = 0; i < e.failures.size(); ++i) {
                     out += i == 0 ? ": " : "; ";
                     // Recurses, so each failure shows its own code, and a nested chain is spelled
                     // out in full.
                     out += e.failures[i].first + " \xE2\x86\x92 " + e.failures[i].second.to_string();
                   }
                 },
                 [&](const decide::InvalidQuestion& e) { out += "invalid decision question: " + e.message; },
                 [&](const decide::RateLimited& e) {
                   out += "decision provider " + e.provider + " rate limited";
                   if (e.retry_after_secs) out += " (retry after " + std::to_string(*e.retry_after_secs) + "s)";
                 },
                 [&](const decide::Pseudonymization& e) {
                   out += "egress pseudonymization failed; the decision request was not sent: " + e.message;
                 },
             },
             value_);
  return out;
}

}  // namespace kelno::core
