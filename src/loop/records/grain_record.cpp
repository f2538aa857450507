/*
 * Answers each accessor by trying its keys in order and taking the first value of the wanted type.
 * The text results point into the record's fields and must not outlive them or a change to them.
 */
#include "loop/records/grain_record.hpp"

#include <initializer_list>

namespace kelno::loop {
namespace {

std::optional<std::string_view> first_string(const core::Json& fields, std::initializer_list<std::string_view> keys) {
  // The fields may hold any JSON value; one that is not an object has no keys to find.
  if (!fields.is_object()) return std::nullopt;
  for (auto key : keys) {
    const auto it = fields.find(key);
    // With keys tool_name and name, {"tool_name": 7, "name": "x"} gives "x". An empty text counts
    // as found and ends the search.
    if (it != fields.end() && it->is_string()) return std::string_view(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> GrainRecord::str_field(std::string_view key) const { return first_string(fields, {key}); }
std::optional<std::string_view> GrainRecord::tool_name() const { return first_string(fields, {"tool_name", "name"}); }
std::optional<std::string_view> GrainRecord::skill_name() const { return first_string(fields, {"name", "skill_name"}); }
std::optional<std::string_view> GrainRecord::goal_state() const { return first_string(fields, {"goal_state", "state"}); }
std::optional<std::string_view> GrainRecord::tool_content() const {
  return first_string(fields, {"tool_content", "content", "result", "error", "body"});
}

std::optional<double> GrainRecord::skill_proficiency() const {
  if (!fields.is_object()) return std::nullopt;
  for (std::string_view key : {"proficiency", "confidence"}) {
    const auto it = fields.find(key);
    // Integers count as numbers too, and the value is returned without a range check.
    if (it != fields.end() && it->is_number()) return it->get<double>();
  }
  return std::nullopt;
}

}  // namespace kelno::loop
