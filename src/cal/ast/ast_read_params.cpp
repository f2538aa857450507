// Saved-query parameter lists, read from the stored record text in place or
// from a run's pinned copy as a parsed value. Both keep the list's order and
// keep repeated names: which parameters are required is decided from the
// list as stored.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cal/ast/ast_read.hpp"
#include "core/json/json_extract.hpp"
#include "core/result.hpp"

namespace kelno::cal {
namespace {

using core::JsonKind;
using core::JsonResult;

// Both readers below put these two texts into their errors, so an edit here changes the message
// for text and parsed input alike.
constexpr std::string_view kParamDescription = "struct QueryParam";
constexpr std::string_view kParamPair = "struct QueryParam with 2 elements";

}  // namespace

// Peeking picks the shape without consuming anything, so the object and array branches each start
// at the opening bracket. On success the cursor stands behind the whole element, which the list
// loop relies on.
JsonResult<QueryParam> query_param_from_text(core::JsonCursor& cursor) {
  KELNO_TRY(JsonKind kind, cursor.peek_kind());
  QueryParam param;
  if (kind == JsonKind::Object) {
    KELNO_TRY_VOID(cursor.begin_object());
    std::optional<std::string> name;
    // A separate flag is needed because a null default leaves default_value empty: with "default":
    // null followed by "default": 1, testing the value alone would miss the repeat. For the name,
    // the optional itself serves as the flag.
    bool saw_default = false;
    while (true) {
      KELNO_TRY(std::optional<std::string> key, cursor.next_key());
      if (!key) break;
      if (*key == "name") {
        if (name) return std::unexpected(cursor.locate(core::duplicate_field("name")));
        KELNO_TRY(name, cursor.read_string("a string"));
      } else if (*key == "default") {
        if (saw_default) return std::unexpected(cursor.locate(core::duplicate_field("default")));
        saw_default = true;
        KELNO_TRY(param.default_value, optional_value_from_text(cursor));
      } else {
        // The unread value must still be consumed, or the next key lookup would start in front of
        // it.
        KELNO_TRY_VOID(cursor.skip_value());
      }
    }
    // Checked only once the object has ended, since "default" may come before "name".
    if (!name) return std::unexpected(cursor.locate(core::missing_field("name")));
    param.name = std::move(*name);
    return param;
  }
  if (kind == JsonKind::Array) {
    KELNO_TRY_VOID(cursor.begin_array());
    KELNO_TRY(bool has_name, cursor.next_element());
    // The length reported is the count of elements found: [] gives 0 and ["x"] gives 1. An
    // explicit null, as in ["x", null], is accepted and means no default.
    if (!has_name) return std::unexpected(cursor.locate(core::invalid_length(0, kParamPair)));
    KELNO_TRY(param.name, cursor.read_string("a string"));
    KELNO_TRY(bool has_default, cursor.next_element());
    if (!has_default) return std::unexpected(cursor.locate(core::invalid_length(1, kParamPair)));
    KELNO_TRY(param.default_value, optional_value_from_text(cursor));
    // This third step also takes the cursor past the closing bracket when nothing follows the
    // default, so it is needed for valid input too.
    KELNO_TRY(bool more, cursor.next_element());
    if (more) return std::unexpected(cursor.error_at_next("trailing characters"));
    return param;
  }
  return std::unexpected(cursor.invalid_type_here(kParamDescription));
}

JsonResult<std::vector<QueryParam>> query_params_from_text(core::JsonCursor& cursor) {
  KELNO_TRY_VOID(cursor.begin_array("a sequence"));
  std::vector<QueryParam> params;
  while (true) {
    KELNO_TRY(bool more, cursor.next_element());
    if (!more) break;
    // A failing element ends the read, and the parameters gathered so far are dropped with it.
    KELNO_TRY(QueryParam param, query_param_from_text(cursor));
    params.push_back(std::move(param));
  }
  return params;
}

JsonResult<std::vector<QueryParam>> query_params_from_json(const core::Json& json) {
  KELNO_TRY(const core::Json::array_t* elements, core::expect_array(json, "a sequence"));
  std::vector<QueryParam> params;
  params.reserve(elements->size());
  for (const core::Json& element : *elements) {
    // Made anew for each element, so one without a default cannot inherit the previous one's.
    QueryParam param;
    if (element.is_object()) {
      // A parsed object visits its keys in byte order, each once.
      bool has_name = false;
      for (const auto& [key, member] : element.items()) {
        if (key == "name") {
          KELNO_TRY(param.name, core::expect_string(member, "a string"));
          has_name = true;
        } else if (key == "default") {
          KELNO_TRY(param.default_value, optional_value_from_json(member));
        }
      }
      if (!has_name) return std::unexpected(core::missing_field("name"));
    } else if (element.is_array()) {
      if (element.empty()) return std::unexpected(core::invalid_length(0, kParamPair));
      KELNO_TRY(param.name, core::expect_string(element[0], "a string"));
      // Tested after the name is read, as in the text reader: [5] is refused for its name's type,
      // ["x"] for its length of 1.
      if (element.size() < 2) return std::unexpected(core::invalid_length(1, kParamPair));
      KELNO_TRY(param.default_value, optional_value_from_json(element[1]));
      // Three elements are reported here as length 3, where the text reader reports trailing
      // characters.
      if (element.size() > 2)
        return std::unexpected(core::invalid_length(element.size(), "fewer elements in array"));
    } else {
      return std::unexpected(core::invalid_type(core::describe_json(element), kParamDescription));
    }
    params.push_back(std::move(param));
  }
  return params;
}

}  // namespace kelno::cal
