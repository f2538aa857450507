/*
 * Names stop reasons for the journal, and merges and fingerprints a client's request-body
 * settings. The merge and the fingerprint both treat an extra_body that is not an object as having
 * no keys.
 */
#include "run/model/tool_call_llm.hpp"

#include <type_traits>

#include "core/anon/hmac.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/hex.hpp"

namespace kelno::run {

namespace {

// The key of the profile fingerprint: fixed, 24 bytes, used for nothing else.
constexpr std::string_view kProfileDigestLabel = "kelno/request-profile/v1";
// Any edit to the label changes every digest; one that changes its length also stops the build.
static_assert(kProfileDigestLabel.size() == 24);

}  // namespace

std::string_view stop_reason_name(const StopReason& reason) {
  return std::visit(
      [](const auto& r) -> std::string_view {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, stop_reason::EndTurn>) return "end_turn";
        else if constexpr (std::is_same_v<T, stop_reason::ToolUse>) return "tool_use";
        else if constexpr (std::is_same_v<T, stop_reason::MaxTokens>) return "max_tokens";
        else return "other";
      },
      reason);
}

void RequestProfile::apply_extra(core::Json& body) const {
  if (!body.is_object() || !extra_body.is_object()) return;
  // Nested objects are replaced whole: {"a":{"x":1}} with extra {"a":{"y":2}} becomes
  // {"a":{"y":2}}.
  for (const auto& [key, value] : extra_body.items()) body[key] = value;
}

std::optional<std::string> RequestProfile::digest() const {
  if (is_default()) return std::nullopt;
  core::Json form = core::Json::object();
  // Each setting is written even at its default, so with only omit_temperature set the form still
  // holds "max_tokens" and an empty extra_body.
  form["token_limit"] = use_max_completion_tokens ? "max_completion_tokens" : "max_tokens";
  form["temperature"] = omit_temperature ? "omit" : "send";
  form["extra_body"] = extra_body.is_object() ? extra_body : core::Json::object();
  const std::string text = core::write_sorted(form);
  const auto mac = core::anon::hmac_sha256(kProfileDigestLabel, text);
  return core::lower_hex(mac);
}

}  // namespace kelno::run
