// The host loop's policy file. The oracle is a plain reading of the file
// format written out in plain_policy.hpp (every member, every record, the
// array forms, enumerations, null only for optional members, unknown and
// repeated keys refused) and of the value checks after it: the policy
// Policy::from_json gives must be the plain reading's, member for member,
// and a refusal must be one the plain reading makes (a value check's with
// its exact detail). The replay road (the reader on a captured value) gives
// the same reading without the value checks, and the three questions answer
// as a plain walk of the lists does. A reading error points at a line and
// column inside the text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"
#include "loop/records/policy.hpp"
#include "fuzz_support.hpp"
#include "plain_json.hpp"
#include "plain_policy.hpp"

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

std::string_view cut(std::string_view id) { return id.substr(0, id.find('/')); }

// The three questions, walked plainly over the lists, for every prefix the
// policy names.
void check_questions(const loop::Policy& p) {
  std::vector<std::string_view> prefixes = {"", "loop.x"};
  for (const auto& g : p.auto_apply) prefixes.push_back(cut(g.analyzer));
  for (const auto& d : p.deny) prefixes.push_back(cut(d));
  for (const auto& [key, floor] : p.severity_floors) prefixes.push_back(cut(key));
  for (const auto prefix : prefixes) {
    bool denied = false;
    for (const auto& d : p.deny) denied = denied || cut(d) == prefix;
    FUZZ_CHECK(p.denies(prefix) == denied);
    std::optional<loop::Severity> floor;
    for (const auto& [key, s] : p.severity_floors)
      if (!floor && cut(key) == prefix) floor = s;
    FUZZ_CHECK(p.severity_floor(prefix) == floor);
    for (const auto severity : {loop::Severity::Info, loop::Severity::Low, loop::Severity::Medium, loop::Severity::High})
      for (const std::string_view target : {"memory", "query"}) {
        bool granted = false;
        if (p.auto_apply_enabled && target == "memory")
          for (const auto& g : p.auto_apply)
            if (cut(g.analyzer) == prefix && std::find(g.targets.begin(), g.targets.end(), "memory") != g.targets.end() &&
                static_cast<int>(severity) <= static_cast<int>(g.max_severity))
              granted = true;
        FUZZ_CHECK(p.grants_auto_apply(prefix, target, severity) == granted);
      }
  }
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
  }
  // Texts both JSON parsers read (their lexical corners are the JSON
  // target's matter).
  const auto plain = fuzz::plain_parse(text);
  if (!plain || !core::parse_json(text, core::DuplicateKeys::KeepLast)) return 0;
  const auto expected = fuzz::plain_policy(*plain);
  const auto captured = core::parse_buffered(text);
  FUZZ_CHECK(captured.has_value());
  const auto replayed = loop::read_opt_policy(*captured);
  FUZZ_CHECK(replayed.has_value() == expected.has_value());
  if (!expected) {
    FUZZ_CHECK(!policy.has_value());
    return 0;
  }
  FUZZ_CHECK(replayed->has_value() && **replayed == *expected);
  if (const auto refusal = fuzz::plain_policy_refusal(*expected)) {
    FUZZ_CHECK(!policy.has_value() && policy.error().detail() == "policy: " + *refusal);
    return 0;
  }
  FUZZ_CHECK(policy.has_value() && *policy == *expected);
  check_questions(*policy);
  const auto schedule = policy->outcome_evalset ? policy->outcome_evalset->schedule() : std::vector<loop::Checkpoint>{};
  for (std::size_t i = 1; i < schedule.size(); ++i) FUZZ_CHECK(schedule[i - 1] < schedule[i]);
  return 0;
}
