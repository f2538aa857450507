// The host loop's policy file. A file that reads gives the same policy as
// the reader on the captured value (the replay road), padded with white
// space too, and keeps the value checks (min_effect one of count or points,
// finite and not negative; a cost field named with a positive ratio;
// max_out_of_support a fraction). A refusal is the policy's coded error,
// and a reading error points at a line and column inside the text.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"
#include "loop/records/policy.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

// "… at line L column C" at the end of a message: the place must lie inside
// the text (a column may stand one past a line's last byte; column 0 is the
// place before a line's first byte, where an empty text ends).
void check_position(std::string_view message, std::string_view text) {
  const auto at = message.rfind(" at line ");
  if (at == std::string_view::npos) return;
  const std::string_view place = message.substr(at + 9);
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  auto [end, ec] = std::from_chars(place.data(), place.data() + place.size(), line);
  if (ec != std::errc{} || !std::string_view(end, place.data() + place.size()).starts_with(" column ")) return;
  const char* col = end + 8;
  auto [col_end, col_ec] = std::from_chars(col, place.data() + place.size(), column);
  if (col_ec != std::errc{} || col_end != place.data() + place.size()) return;
  FUZZ_CHECK(line >= 1);
  std::size_t start = 0;
  for (std::uint64_t l = 1; l < line; ++l) {
    const auto nl = text.find('\n', start);
    FUZZ_CHECK(nl != std::string_view::npos);
    start = nl + 1;
  }
  const auto nl = text.find('\n', start);
  const std::size_t length = (nl == std::string_view::npos ? text.size() : nl) - start;
  FUZZ_CHECK(column <= length + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const auto text = fuzz::as_text(data, size);
  const auto policy = loop::Policy::from_json(text);
  if (!policy) {
    FUZZ_CHECK(policy.error().kind() == loop::LoopErrorKind::InvalidProposal);
    FUZZ_CHECK(policy.error().detail().starts_with("policy: "));
    check_position(policy.error().detail(), text);
    return 0;
  }
  const auto captured = core::parse_buffered(text);
  FUZZ_CHECK(captured.has_value());
  const auto read = loop::read_opt_policy(*captured);
  FUZZ_CHECK(read.has_value() && read->has_value());
  FUZZ_CHECK(**read == *policy);
  const auto padded = loop::Policy::from_json(" \n" + std::string(text) + "\n\t ");
  FUZZ_CHECK(padded.has_value() && *padded == *policy);

  if (policy->outcome_evalset) {
    const auto& o = *policy->outcome_evalset;
    if (o.min_effect) {
      FUZZ_CHECK(o.min_effect->count.has_value() != o.min_effect->points.has_value());
      const double v = o.min_effect->count ? *o.min_effect->count : *o.min_effect->points;
      FUZZ_CHECK(std::isfinite(v) && v >= 0.0);
    }
    if (o.cost) {
      FUZZ_CHECK(!core::trim_white_space(o.cost->field).empty());
      FUZZ_CHECK(std::isfinite(o.cost->max_increase_ratio) && o.cost->max_increase_ratio > 0.0);
    }
    const auto schedule = o.schedule();
    for (std::size_t i = 1; i < schedule.size(); ++i) FUZZ_CHECK(!(schedule[i] == schedule[i - 1]));
  }
  if (policy->plan_replay)
    FUZZ_CHECK(policy->plan_replay->max_out_of_support >= 0.0 && policy->plan_replay->max_out_of_support <= 1.0);
  for (const auto& grant : policy->auto_apply) {
    const auto prefix = loop::analyzer_prefix(grant.analyzer);
    if (policy->grants_auto_apply(prefix, "memory", loop::Severity::Info)) FUZZ_CHECK(policy->auto_apply_enabled);
  }
  return 0;
}
