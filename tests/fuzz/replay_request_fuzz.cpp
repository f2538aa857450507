// loop_replay's request. The oracle is a plain reading of the request
// written out below over the JSON library's parse: a record (object or
// positional array) of config, policy, window, since_ms, step and
// namespaces, every one optional with null counting as absent, any other
// key refused; config an object of analyzer id to entry (a repeated id
// refused; an entry's enabled an optional boolean, params an object,
// severity_floor an optional severity, namespaces texts, other keys
// skipped); policy a host loop policy as plain_policy.hpp reads it (no
// value checks on this road). The request must read to exactly that, and
// its resolution must follow the plain rule: a window and a since refuse
// together; a window or step is "per-pass"/"per_pass" in any letter case
// (a step only) or digits with a unit d, h, m, s or ms (none: ms), above
// zero and within 64-bit milliseconds, after trimming white space.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "loop/replay/replay_request.hpp"
#include "fuzz_support.hpp"
#include "plain_json.hpp"
#include "plain_policy.hpp"
#include "plain_text.hpp"

using namespace kelno;
using fuzz::Need;
using fuzz::PlainField;
using fuzz::PlainNode;

namespace {

using K = PlainNode::Kind;

bool analyzer_config(const PlainNode& n, loop::AnalyzerConfig& a) {
  static constexpr PlainField f[] = {{"enabled", Need::Defaulted}, {"params", Need::Defaulted},
                                     {"severity_floor", Need::Defaulted}, {"namespaces", Need::Defaulted}};
  const auto m = fuzz::plain_record(n, f, false);
  if (!m) return false;
  const auto object = [](const PlainNode& x, core::Json& out) {
    if (!x.is(K::Object)) return false;
    out = x.to_json();
    return true;
  };
  return fuzz::plain::optional((*m)[0], a.enabled, fuzz::plain::boolean) &&
         fuzz::plain::defaulted((*m)[1], a.params, object) &&
         fuzz::plain::optional((*m)[2], a.severity_floor, fuzz::plain::severity) &&
         fuzz::plain::defaulted((*m)[3], a.namespaces, fuzz::plain::texts);
}

bool config_map(const PlainNode& n, loop::AnalyzerConfigMap& out) {
  if (n.is(K::Null)) return true;
  if (!n.is(K::Object)) return false;
  for (const auto& [id, entry] : n.members) {
    loop::AnalyzerConfig a;
    if (!analyzer_config(entry, a) || !out.emplace(id, std::move(a)).second) return false;
  }
  return true;
}

std::optional<loop::ReplayRequest> plain_request(const PlainNode& n) {
  static constexpr PlainField f[] = {{"config", Need::Defaulted}, {"policy", Need::Defaulted},
                                     {"window", Need::Defaulted}, {"since_ms", Need::Defaulted},
                                     {"step", Need::Defaulted},   {"namespaces", Need::Defaulted}};
  const auto m = fuzz::plain_record(n, f);
  if (!m) return std::nullopt;
  loop::ReplayRequest r;
  const auto policy = [](const PlainNode& x, loop::Policy& out) {
    auto p = fuzz::plain_policy(x);
    if (!p) return false;
    out = std::move(*p);
    return true;
  };
  const auto namespaces = [](const PlainNode& x, std::vector<std::string>& out) {
    return x.is(K::Null) || fuzz::plain::texts(x, out);
  };
  using namespace fuzz::plain;
  if (!defaulted((*m)[0], r.config, config_map) || !optional((*m)[1], r.policy, policy) ||
      !optional((*m)[2], r.window, text) || !optional((*m)[3], r.since_ms, i64) || !optional((*m)[4], r.step, text) ||
      !defaulted((*m)[5], r.namespaces, namespaces))
    return std::nullopt;
  return r;
}

// A stride in milliseconds, 0 for per-pass, or none.
std::optional<std::int64_t> plain_step(std::string_view text) {
  const std::string_view t = fuzz::plain_trim(text);
  std::string folded;
  for (const char c : t) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (folded == "per-pass" || folded == "per_pass") return 0;
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  __int128 number = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    number = number * 10 + (t[i] - '0');
    if (number > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  }
  const std::string_view unit = t.substr(digits);
  const __int128 scale = unit.empty() || unit == "ms" ? 1
                         : unit == "d"                ? 86400000
                         : unit == "h"                ? 3600000
                         : unit == "m"                ? 60000
                         : unit == "s"                ? 1000
                                                      : 0;
  const __int128 ms = number * scale;
  if (ms <= 0 || ms > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

void check_resolution(loop::ReplayRequest request) {
  constexpr std::int64_t kNow = 1'700'000'000'000;
  std::int64_t window = -1;  // none given
  if (request.window) window = plain_step(*request.window).value_or(0);
  const auto step = request.step ? plain_step(*request.step) : std::optional<std::int64_t>(0);
  const bool refused = (request.window && request.since_ms) || window == 0 || !step;
  const auto expected_since = window > 0 ? std::optional<std::int64_t>(kNow - window) : request.since_ms;
  const auto namespaces = request.namespaces;
  const auto resolved = std::move(request).resolve(kNow);
  FUZZ_CHECK(resolved.has_value() == !refused);
  if (!resolved) return;
  const auto& options = resolved->second;
  FUZZ_CHECK(options.since_ms == expected_since && options.until_ms == kNow && options.namespaces == namespaces);
  FUZZ_CHECK(options.step.is_per_pass() == (*step == 0) && (*step == 0 || options.step.stride_ms() == *step));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const auto text = fuzz::as_text(data, size);
  auto request = loop::ReplayRequest::from_json(text);
  if (!request) FUZZ_CHECK(request.error().detail().starts_with("replay request: "));
  // Texts both JSON parsers read (their lexical corners are the JSON
  // target's matter).
  const auto plain = fuzz::plain_parse(text);
  if (!plain || !core::parse_json(text, core::DuplicateKeys::KeepLast)) return 0;
  const auto expected = plain_request(*plain);
  FUZZ_CHECK(request.has_value() == expected.has_value());
  if (!expected) return 0;
  FUZZ_CHECK(request->config == expected->config && request->policy == expected->policy);
  FUZZ_CHECK(request->window == expected->window && request->since_ms == expected->since_ms);
  FUZZ_CHECK(request->step == expected->step && request->namespaces == expected->namespaces);
  check_resolution(std::move(*request));
  return 0;
}
