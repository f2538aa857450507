/*
 * Builds warnings and renders them as text, with the same row-by-kind lookup and placeholder
 * filling that errors use. The two named constructors put their values in the order in which the
 * message pattern reads them, so a changed placeholder order in the header needs the same change
 * here.
 */
#include "cal/cal_warning.hpp"

#include <array>
#include <cstdio>

#include "cal/budget_ceiling.hpp"
#include "cal/cal_error.hpp"

namespace kelno::cal {
namespace {

struct WarningEntry {
  std::uint16_t number;
  std::string_view message;
};

constexpr std::array kWarningTable{
#define KELNO_CAL_WARNING_ROW(name, number, message) WarningEntry{number, message},
    KELNO_CAL_WARNINGS(KELNO_CAL_WARNING_ROW)
#undef KELNO_CAL_WARNING_ROW
};

const WarningEntry& entry(CalWarningKind kind) {
  return kWarningTable[static_cast<std::size_t>(kind)];
}

}  // namespace

CalWarning::CalWarning(CalWarningKind kind, std::vector<std::string> args, std::optional<Span> span)
    : kind_(kind), args_(std::move(args)), span_(span) {}

CalWarning CalWarning::assembly_windowed(bool default_budget, std::uint32_t budget_tokens,
                                         std::uint64_t dropped, std::uint64_t matched,
                                         std::string_view labels) {
  std::string lead = default_budget ? "the default BUDGET" : "BUDGET";
  const std::string ceiling = "(ceiling " + std::to_string(kMaxAssembleBudget) + " tokens)";
  // The tail fills the last placeholder, which directly follows a full stop, so both texts start
  // with a space. The 4000 here is fixed text, while the count in the lead part comes from
  // budget_tokens.
  std::string tail = default_budget
                         ? " No BUDGET clause was written, so the 4000-token default applied "
                           "\xE2\x80\x94 write one " + ceiling + ", or narrow the source."
                         : " Raise the budget " + ceiling + ", or narrow the source.";
  return CalWarning(CalWarningKind::AssemblyWindowed,
                    {std::move(lead), std::to_string(budget_tokens), std::to_string(dropped),
                     std::to_string(matched), std::string(labels), std::move(tail)});
}

CalWarning CalWarning::aggregate_partial(std::string_view aggregate, std::uint64_t total,
                                         std::uint64_t non_numeric, std::uint64_t missing) {
  // The pattern wants the left-out sum before the total: total 10, non_numeric 2 and missing 1
  // give "left out 3 of 10 grains", then 2 and 1.
  return CalWarning(CalWarningKind::AggregatePartial,
                    {std::string(aggregate), std::to_string(non_numeric + missing),
                     std::to_string(total), std::to_string(non_numeric), std::to_string(missing)});
}

std::string CalWarning::code() const {
  char buf[16];
  // The widest 16-bit number gives 10 characters and a terminator, which fits in 16 bytes.
  std::snprintf(buf, sizeof buf, "CAL-W%03u", static_cast<unsigned>(entry(kind_).number));
  return buf;
}

std::string CalWarning::to_string() const {
  return code() + ": " + fill_placeholders(entry(kind_).message, args_);
}

}  // namespace kelno::cal
