/*
 * Builds the evaluator's TriggerError values and cuts text at a code point boundary. Each
 * constructor pairs one error kind with its strings, taken by value and moved into the result.
 */
#include "trigger/trigger_error.hpp"

#include "core/text/unicode.hpp"

namespace kelno::trigger {

// Flattens the store error to its display text, so callers can no longer branch on the original
// error value.
TriggerError store_error(const core::KelnoError& error) { return store_error(error.to_string()); }
TriggerError store_error(std::string detail) { return {TriggerErrorKind::Store, std::move(detail)}; }
TriggerError no_connector(std::string trigger, std::string connector) {
  return {TriggerErrorKind::NoConnector, std::move(trigger), std::move(connector)};
}
TriggerError connector_failed(std::string trigger, std::string detail) {
  return {TriggerErrorKind::ConnectorFailed, std::move(trigger), std::move(detail)};
}
TriggerError claim_lost(std::string trigger) { return {TriggerErrorKind::ClaimLost, std::move(trigger)}; }
TriggerError unknown_target(std::string target) { return {TriggerErrorKind::UnknownTarget, std::move(target)}; }
TriggerError host_not_allowed(std::string trigger, std::string hosts) {
  return {TriggerErrorKind::HostNotAllowed, std::move(trigger), std::move(hosts)};
}
TriggerError blob_contract(std::string trigger, std::string detail) {
  return {TriggerErrorKind::BlobContract, std::move(trigger), std::move(detail)};
}
TriggerError connector_code_refused(std::string trigger, std::string detail) {
  return {TriggerErrorKind::ConnectorCodeRefused, std::move(trigger), std::move(detail)};
}

std::string short_text(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // The decoder is called for its effect on `pos`, which it moves past one code point. For "aéb"
  // and n = 2, pos goes 0, 1, 3, and the first three bytes are returned.
  for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) core::decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace kelno::trigger
