/*
 * Turns JSON values, JSON text and plain names into enumerators. Everything here relies on the
 * header's name tables, where a name's index is the enumerator's value, so a table and its
 * enumeration must change together. The text forms run the same readers as the buffered ones and
 * add the position to their errors.
 */
#include "loop/records/enums.hpp"

#include "core/json/json_reader.hpp"

namespace kelno::loop {
namespace {

// The match is exact: "high" is found at index 3 and becomes Severity::High, while "High" gives
// none.
template <class E, std::size_t N>
std::optional<E> named(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <auto Reader>
auto from_text(std::string_view text) -> decltype(Reader(std::declval<const BufferedJson&>())) {
  core::JsonCursor cursor(text);
  auto value = cursor.read_buffered();
  if (!value) return std::unexpected(std::move(value).error());
  auto r = Reader(*value);
  // Reader sees only the buffered value, so the cursor adds the place to its error. Checking the
  // end comes afterwards, so a bad value is reported first.
  if (!r) return std::unexpected(cursor.locate(std::move(r).error()));
  auto end = cursor.finish();
  if (!end) return std::unexpected(std::move(end).error());
  return r;
}

}  // namespace

JsonResult<Severity> read_severity(const BufferedJson& value) {
  return rec::read_unit_enum<Severity>(value, kSeverityNames);
}

JsonResult<std::optional<Severity>> read_opt_severity(const BufferedJson& value) {
  return rec::read_optional<read_severity>(value);
}

JsonResult<Severity> severity_from_text(std::string_view text) { return from_text<read_severity>(text); }
// A JSON null is a success holding an empty optional, distinct from an error.
JsonResult<std::optional<Severity>> opt_severity_from_text(std::string_view text) {
  return from_text<read_opt_severity>(text);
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
