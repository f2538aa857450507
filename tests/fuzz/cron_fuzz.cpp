// Cron expressions of schedule triggers. The first input byte picks a zone
// (zones with DST gaps and folds among them) and an instant to search from;
// the rest is the expression. A time the search gives must match the pattern
// and lie after the start. The times found are written down for each kept
// input (the pattern's own matcher cannot tell a pattern read wrongly).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/grain/trigger.hpp"
#include "core/schedule/cron.hpp"
#include "core/schedule/schedule.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

constexpr std::array<const char*, 4> kZones = {"utc", "America/New_York", "Europe/London",
                                               "Australia/Lord_Howe"};
// Just before a spring-forward gap, a fall-back fold, a leap day and the
// epoch (milliseconds).
constexpr std::array<std::int64_t, 4> kStarts = {1741499940000, 1762063200000, 1709164800000, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 512) return 0;
  const std::uint8_t pick = data[0];
  const std::string text(fuzz::as_text(data + 1, size - 1));
  const auto spec = core::schedule::parse_cron_pattern(text);
  if (!spec) {
    fuzz::answer("refused");
    return 0;
  }

  const cctz::civil_second start(2025, 3, 9, 1, 59, 59);
  std::string found = "next ";
  if (const auto next = core::schedule::next_cron_match(*spec, start)) {
    FUZZ_CHECK(*next > start);
    FUZZ_CHECK(spec->matches(*next));
    found += core::schedule::civil_text(*next);
  } else {
    found += "none";
  }

  core::Trigger trigger(core::TriggerKind::Schedule, "sha256:00");
  trigger.cron = text;
  trigger.config = nlohmann::json{{"int:timezone", kZones[pick % kZones.size()]}};
  const std::int64_t after = kStarts[(pick / kZones.size()) % kStarts.size()];
  if (const auto due = core::schedule::next_due_after(trigger, after); due && *due) {
    FUZZ_CHECK(**due > after);
    found += "; due " + std::to_string(**due) + " " + core::schedule::render_local(trigger, **due).value_or("-");
    (void)core::schedule::advance_after_firing(trigger, **due, **due + 1000);
  }
  fuzz::answer(found);
  return 0;
}
