/*
 * Gives a failure cause its printed name from a local table, and leaves the stored name, in both
 * directions, to core.
 */
#include "run_core/fail_cause.hpp"

#include <array>

namespace kelno::run_core {
namespace {

// Indexed by the enumerator's value, so the order must follow core::FailureCause.
constexpr std::array<std::string_view, 6> kNames{"Timeout",     "ExecutorError", "SchemaValidationFailed",
                                                 "UserAborted", "Unknown",       "ContextOverflow"};

}  // namespace

std::string_view fail_cause_name(FailCause cause) { return kNames[static_cast<std::size_t>(cause)]; }

std::string_view fail_cause_stored_name(FailCause cause) { return core::as_str(cause); }

FailCause fail_cause_from_stored(std::string_view stored) {
  return core::parse_failure_cause(stored).value_or(FailCause::Unknown);
}

}  // namespace kelno::run_core
