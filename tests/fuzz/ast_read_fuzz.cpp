// The readers of the CAL syntax tree's JSON form: values, conditions and
// saved-query parameters, from text in place, from a parsed value and from a
// capture. What one reads, written again, reads to a tree that writes the
// same text (the stored form is hashed, so it must be a fixed point); the
// text reader and the parsed-value reader agree on every text that holds
// each key once, and a capture (which may also take variant indexes) takes
// what they take. What each reads from a kept input is written down.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cal/ast/ast_json.hpp"
#include "cal/ast/ast_read.hpp"
#include "core/json/json_reader.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

std::optional<std::string> condition_text(std::string_view text) {
  const auto tree = core::parse_json(text, core::DuplicateKeys::Refuse);
  if (!tree) return std::nullopt;
  const auto condition = cal::condition_from_json(*tree);
  if (!condition) return std::nullopt;
  return cal::to_json_text(*condition);
}

void check_condition(std::string_view text) {
  const auto written = condition_text(text);
  if (const auto captured = core::parse_buffered(text)) {
    const auto nested = cal::condition_from_buffered(*captured);
    if (written) FUZZ_CHECK(nested.has_value() && cal::to_json_text(*nested) == *written);
    if (nested) {
      const auto fields = cal::referenced_fields(*nested);
      for (std::size_t i = 1; i < fields.size(); ++i) FUZZ_CHECK(fields[i - 1] < fields[i]);
    }
  }
  fuzz::answer("condition " + written.value_or("-"));
  if (!written) return;
  const auto again = condition_text(*written);
  FUZZ_CHECK(again.has_value() && *again == *written);
}

std::optional<std::string> value_text(const core::JsonResult<std::optional<cal::Value>>& value) {
  if (!value) return std::nullopt;
  return *value ? cal::to_json_text(**value) : std::string("null");
}

void check_value(std::string_view text) {
  core::JsonCursor cursor(text);
  auto in_place = cal::optional_value_from_text(cursor);
  if (in_place && !cursor.finish()) in_place = std::unexpected(core::JsonError("trailing characters"));
  const auto tree = core::parse_json(text, core::DuplicateKeys::Refuse);
  const auto from_text = value_text(in_place);
  fuzz::answer("value " + from_text.value_or("-"));
  // Where the text holds each key once, the two readers see one document.
  if (tree) FUZZ_CHECK(from_text == value_text(cal::optional_value_from_json(*tree)));
  if (!from_text) return;
  core::JsonCursor again_cursor(*from_text);
  const auto again = value_text(cal::optional_value_from_text(again_cursor));
  FUZZ_CHECK(again == from_text);
  if (*from_text != "null") {
    const auto captured = core::parse_buffered(text);
    FUZZ_CHECK(captured.has_value());
    const auto nested = cal::value_from_buffered(*captured);
    FUZZ_CHECK(nested.has_value() && cal::to_json_text(*nested) == *from_text);
  }
}

std::optional<std::string> params_text(const core::JsonResult<std::vector<cal::QueryParam>>& params) {
  if (!params) return std::nullopt;
  return cal::to_json_text(*params);
}

void check_params(std::string_view text) {
  core::JsonCursor cursor(text);
  auto in_place = cal::query_params_from_text(cursor);
  if (in_place && !cursor.finish()) in_place = std::unexpected(core::JsonError("trailing characters"));
  const auto tree = core::parse_json(text, core::DuplicateKeys::Refuse);
  const auto from_text = params_text(in_place);
  fuzz::answer("params " + from_text.value_or("-"));
  if (tree) FUZZ_CHECK(from_text == params_text(cal::query_params_from_json(*tree)));
  if (!from_text) return;
  core::JsonCursor again_cursor(*from_text);
  const auto again = params_text(cal::query_params_from_text(again_cursor));
  FUZZ_CHECK(again == from_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const auto text = fuzz::as_text(data, size);
  check_condition(text);
  check_value(text);
  check_params(text);
  return 0;
}
