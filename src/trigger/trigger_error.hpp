#pragma once
// The evaluator raises the same error values as the authoring check of
// schedules, which lives below this layer; this header gives them the
// layer's own names and the few constructors the evaluator needs.
#include <expected>
#include <string>
#include <string_view>

#include "core/kelno_error.hpp"
#include "core/schedule/trigger_error.hpp"

namespace kelno::trigger {

using core::schedule::TriggerError;
using core::schedule::TriggerErrorKind;

template <class T>
using TriggerResult = std::expected<T, TriggerError>;

// TRG-E010 carrying a store error's display text.
TriggerError store_error(const core::KelnoError& error);
TriggerError store_error(std::string detail);
TriggerError no_connector(std::string trigger, std::string connector);
TriggerError connector_failed(std::string trigger, std::string detail);
TriggerError claim_lost(std::string trigger);
TriggerError unknown_target(std::string target);
TriggerError host_not_allowed(std::string trigger, std::string hosts);
TriggerError blob_contract(std::string trigger, std::string detail);
TriggerError connector_code_refused(std::string trigger, std::string detail);

// The first n characters of `text` (code points, never splitting one), or
// the whole text when it is shorter.
std::string short_text(std::string_view text, std::size_t n);

}  // namespace kelno::trigger
