// Reading and resolving a replay request.
#include "loop/replay/replay_request.hpp"

#include <array>
#include <cctype>
#include <limits>

#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"
#include "loop/records/values.hpp"

namespace kelno::loop {
namespace {

// Turns the JSON text of a replay request into the candidate and the options that the replay runs
// on. The text is first read into a request with its fields still as given, and resolve then
// parses the durations against the caller's current time. Bad input ends in an invalid-proposal
// error at either stage. Window and step share one duration parser, which is why the window has to
// refuse the per-pass form itself.
JsonResult<AnalyzerConfigMap> read_config(const BufferedJson& value) {
  if (value.is_null()) return AnalyzerConfigMap{};
  return analyzer_config_map_from_json(value);
}

// An explicit null means the same as an empty list, so a caller may send the field without a
// value.
JsonResult<std::vector<std::string>> read_namespaces(const BufferedJson& value) {
  if (value.is_null()) return std::vector<std::string>{};
  return read_strings(value);
}

JsonResult<ReplayRequest> read_request(const BufferedJson& value) {
  using R = ReplayRequest;
  using rec::Missing;
  static constexpr std::array fields = {
      rec::field<&R::config, read_config>("config", Missing::Default),
      rec::field<&R::policy, read_opt_policy>("policy", Missing::Optional),
      rec::field<&R::window, rec::read_optional<rec::read_string>>("window", Missing::Optional),
      rec::field<&R::since_ms, rec::read_optional<rec::read_i64>>("since_ms", Missing::Optional),
      rec::field<&R::step, rec::read_optional<rec::read_string>>("step", Missing::Optional),
      rec::field<&R::namespaces, read_namespaces>("namespaces", Missing::Default),
  };
  // Field names outside the table are refused, so a misspelled option fails instead of being
  // ignored.
  return rec::read_struct(value, "ReplayRequest", fields, R{}, rec::Unknown::Refuse);
}

}  // namespace

// Reads per-pass in either spelling and any case, or a whole number with an optional unit. Without
// a unit the number is milliseconds, so 15 means 15 ms and 90d means 90 * 86400000 = 7776000000
// ms. Units are lower case and must follow the digits directly: 90D and 90 d both give no step,
// and so does zero.
std::optional<ReplayStep> ReplayStep::parse(std::string_view text) {
  const std::string_view t = core::trim_white_space(text);
  if (t.size() == 8) {
    std::string folded;
    for (char c : t) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (folded == "per-pass" || folded == "per_pass") return per_pass();
  }
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::int64_t number = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = t[i] - '0';
    // Tests before multiplying, because signed overflow is undefined. At the limit,
    // 922337203685477580 followed by the digit 7 still fits and gives the maximum, while a digit 8
    // is refused.
    if (number > (kMax - d) / 10) return std::nullopt;
    number = number * 10 + d;
  }
  if (number <= 0) return std::nullopt;
  const std::string_view unit = t.substr(digits);
  std::int64_t scale = 0;
  if (unit.empty() || unit == "ms") {
    scale = 1;
  } else if (unit == "d") {
    scale = 86400000;
  } else if (unit == "h") {
    scale = 3600000;
  } else if (unit == "m") {
    scale = 60000;
  } else if (unit == "s") {
    scale = 1000;
  } else {
    return std::nullopt;
  }
  // A stride past i64 milliseconds is no step rather than a wrapped one.
  if (number > kMax / scale) return std::nullopt;
  return stride(number * scale);
}

std::string ReplayStep::label() const {
  if (is_per_pass()) return "per_pass";
  return "stride:" + std::to_string(stride_ms_) + "ms";
}

// Builds the options from loose arguments. If neither a window nor a start is given, since_ms
// stays empty and replay_window picks the first recorded pass.
LoopResult<ReplayOptions> ReplayOptions::from_args(const std::optional<std::string>& window,
                                                   std::optional<std::int64_t> since_ms,
                                                   const std::optional<std::string>& step,
                                                   std::vector<std::string> namespaces, std::int64_t now_ms) {
  if (window && since_ms) return std::unexpected(LoopError::invalid_proposal("replay: give a window or a since, not both"));
  ReplayOptions out;
  if (window) {
    const auto parsed = ReplayStep::parse(*window);
    if (!parsed || parsed->is_per_pass())
      return std::unexpected(LoopError::invalid_proposal("replay: window " + core::quote_debug(*window) +
                                     " is not a duration like 90d, 12h or 30m"));
    // A window reaching before the i64 epoch range starts at its minimum.
    const std::int64_t length = parsed->stride_ms();
    // The length is above zero, so adding it to the minimum cannot overflow, whereas the plain
    // subtraction could.
    out.since_ms = now_ms < std::numeric_limits<std::int64_t>::min() + length ? std::numeric_limits<std::int64_t>::min()
                                                                              : now_ms - length;
  } else {
    out.since_ms = since_ms;
  }
  if (step) {
    const auto parsed = ReplayStep::parse(*step);
    if (!parsed)
      return std::unexpected(LoopError::invalid_proposal("replay: step " + core::quote_debug(*step) +
                                     " is not per-pass or a duration like 1d"));
    out.step = *parsed;
  }
  out.namespaces = std::move(namespaces);
  out.until_ms = now_ms;
  return out;
}

// Each of the three stages can refuse the text. The end of the input is checked last, so a bad
// field is reported before any trouble found there.
LoopResult<ReplayRequest> ReplayRequest::from_json(std::string_view text) {
  core::JsonCursor cursor(text);
  auto value = cursor.read_buffered();
  if (!value) return std::unexpected(LoopError::invalid_proposal("replay request: " + value.error().to_string()));
  auto request = read_request(*value);
  if (!request) return std::unexpected(LoopError::invalid_proposal("replay request: " + cursor.locate(std::move(request).error()).to_string()));
  auto end = cursor.finish();
  if (!end) return std::unexpected(LoopError::invalid_proposal("replay request: " + end.error().to_string()));
  return std::move(*request);
}

// Uses up the request, since its namespaces, policy and configuration are moved out. The
// namespaces are handed over even when the options are refused, so the request should not be
// resolved again after an error.
LoopResult<std::pair<ReplayCandidate, ReplayOptions>> ReplayRequest::resolve(std::int64_t now_ms) && {
  auto options = ReplayOptions::from_args(window, since_ms, step, std::move(namespaces), now_ms);
  if (!options) return std::unexpected(std::move(options).error());
  return std::pair{ReplayCandidate{std::move(policy), std::move(config)}, std::move(*options)};
}

}  // namespace kelno::loop
