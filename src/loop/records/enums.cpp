#include "loop/records/enums.hpp"

namespace kelno::loop {
namespace {

template <class E, std::size_t N>
std::optional<E> named(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

JsonResult<Severity> read_severity(const BufferedJson& value) {
  return rec::read_unit_enum<Severity>(value, kSeverityNames);
}

JsonResult<std::optional<Severity>> read_opt_severity(const BufferedJson& value) {
  return rec::read_optional<read_severity>(value);
}

JsonResult<RecStatus> read_rec_status(const BufferedJson& value) {
  return rec::read_unit_enum<RecStatus>(value, kRecStatusNames);
}

JsonResult<ActionKind> read_action_kind(const BufferedJson& value) {
  return rec::read_unit_enum<ActionKind>(value, kActionKindNames);
}

std::optional<Severity> severity_named(std::string_view text) { return named<Severity>(text, kSeverityNames); }
std::optional<RecStatus> rec_status_named(std::string_view text) { return named<RecStatus>(text, kRecStatusNames); }
std::optional<ActionKind> action_kind_named(std::string_view text) {
  return named<ActionKind>(text, kActionKindNames);
}

}  // namespace kelno::loop
