/*
 * Converts skill strategies to and from JSON and writes a skill's fields into a record body.
 * Reading accepts an object or an array and stops at the first problem, which it returns as
 * message text. Writing produces only the object form, so a strategy read from an array comes out
 * with named keys.
 */
#include "core/grain/skill.hpp"

#include <array>

#include "core/json/json_extract.hpp"
#include "core/record/grain_body.hpp"

namespace kelno::core {
namespace {

using StrategyResult = std::expected<SkillStrategy, std::string>;

std::unexpected<std::string> fail(const JsonError& e) { return std::unexpected(e.message()); }

// A string member; null counts as absent only where `nullable`.
std::expected<std::optional<std::string>, std::string> text_member(const Json& v, bool nullable) {
  // Where null is not allowed, it falls through to the next test and is reported as a wrong type.
  if (nullable && v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(invalid_type(describe_json(v), "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

// For {"condition": 5} the error is the wrong type of condition, not the missing workflow. A null
// description ends up the same as an absent one.
StrategyResult from_object(const Json& obj) {
  // Members are checked in key byte order (condition, description,
  // workflow), so a type problem anywhere comes before a missing key.
  std::optional<std::string> condition;
  std::optional<std::string> description;
  std::optional<std::string> workflow;
  static constexpr std::array<std::string_view, 3> kKeys{"condition", "description", "workflow"};
  for (std::string_view key : kKeys) {
    const Json* v = find_field(obj, key);
    if (v == nullptr) continue;
    auto t = text_member(*v, key == "description");
    if (!t) return std::unexpected(t.error());
    (key == "condition" ? condition : key == "description" ? description : workflow) = std::move(*t);
  }
  if (!condition) return fail(missing_field("condition"));
  if (!workflow) return fail(missing_field("workflow"));
  return SkillStrategy{std::move(*condition), std::move(*workflow), std::move(description)};
}

StrategyResult from_array(const Json& arr) {
  constexpr std::string_view kExpect = "struct SkillStrategy with 3 elements";
  std::array<std::optional<std::string>, 3> parts;
  for (std::size_t i = 0; i < 3; ++i) {
    // The first missing index equals the array's length, so i is the length to report: two valid
    // texts fail with length 2.
    if (i >= arr.size()) return fail(invalid_length(i, kExpect));
    // Only the third element may be null, and it must still be there to be counted.
    auto t = text_member(arr[i], i == 2);
    if (!t) return std::unexpected(t.error());
    parts[i] = std::move(*t);
  }
  // Tested after the elements, so a wrong type among the first three is reported before the excess
  // length.
  if (arr.size() > 3) return fail(invalid_length(arr.size(), "fewer elements in array"));
  // The first two parts always hold a value here, because text_member returns an empty optional
  // only for a nullable element.
  return SkillStrategy{std::move(*parts[0]), std::move(*parts[1]), std::move(parts[2])};
}

}  // namespace

Json to_json(const SkillStrategy& s) {
  Json j = Json::object();
  j["condition"] = s.condition;
  j["workflow"] = s.workflow;
  if (s.description) j["description"] = *s.description;
  return j;
}

// Keeps the order of the strategies. An empty vector gives an empty array, which write_fields
// avoids by testing first.
Json to_json(const std::vector<SkillStrategy>& strategies) {
  Json out = Json::array();
  for (const SkillStrategy& s : strategies) out.push_back(to_json(s));
  return out;
}

StrategyResult skill_strategy_from_json(const Json& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return fail(invalid_type(describe_json(value), "struct SkillStrategy"));
}

Result<void> Skill::write_fields(GrainBody& body) const {
  // Both always, also when empty.
  body.put_text("name", name);
  body.put_text("description", description);
  auto opt_text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) body.put_text(key, *v);
  };
  // An empty list is omitted, whereas opt_text above writes a text that is present but empty.
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    if (!v.empty()) body.put_text_list(key, v);
  };
  opt_text("instructions", instructions);
  opt_text("when_to_use", when_to_use);
  opt_text("version", version);
  list("allowed_tools", allowed_tools);
  list("resources", resources);
  list("dependencies", dependencies);
  list("input_modalities", input_modalities);
  list("output_modalities", output_modalities);
  opt_text("domain", domain);
  opt_text("holder_did", holder_did);
  // Both tests are for presence, so a practice count of 0 is enough to write the proficiency. With
  // neither field set, the confidence is not repeated here.
  if (holder_did || practice_count) body.put_f64("proficiency", common().confidence);
  if (practice_count) body.put_u64("practice_count", *practice_count);
  if (last_practiced_at) body.put_i64("last_practiced_at", *last_practiced_at);
  // Nested keys stay in full, "description" included.
  if (!strategies.empty()) body.put_json("strategies", to_json(strategies));
  // A set false is written; only an unset flag is left out.
  if (transferable) body.put_bool("transferable", *transferable);
  return {};
}

}  // namespace kelno::core
