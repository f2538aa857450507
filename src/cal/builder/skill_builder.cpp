// The skill kind step: name and description required, proficiency in
// [0, 1] written into the confidence (the envelope's own confidence, read
// later, wins), strategies read strictly.
#include "cal/builder/kind_builders.hpp"
#include "core/json/float_format.hpp"
#include "core/json/json_extract.hpp"
#include "core/text/fill.hpp"

namespace kelno::cal {
namespace {

std::unexpected<core::KelnoError> refuse(std::string message) {
  return std::unexpected(core::KelnoError::validation(std::move(message)));
}

// An absent key gives an empty list. The pointer is tested here because text_items takes a
// reference and needs a real value.
std::vector<std::string> list_of(const Fields& fields, std::string_view key) {
  const auto* v = find_key(fields, key);
  return v != nullptr ? text_items(*v) : std::vector<std::string>{};
}

}  // namespace

core::Result<core::Skill> build_skill_from_json(const Fields& fields) {
  // A missing key, a non-string and a text of white space all end in the same refusal. A name that
  // passes is stored with its outer spaces kept.
  auto name = non_blank(read_text(fields, "name"));
  if (!name) return refuse("skill requires non-empty 'name'");
  auto description = non_blank(read_text(fields, "description"));
  if (!description) return refuse("skill requires non-empty 'description'");
  core::Skill s(std::move(*name), std::move(*description));
  s.instructions = read_text(fields, "instructions");
  s.when_to_use = read_text(fields, "when_to_use");
  s.version = read_text(fields, "version");
  s.domain = read_text(fields, "domain");
  s.allowed_tools = list_of(fields, "allowed_tools");
  s.resources = list_of(fields, "resources");
  s.dependencies = list_of(fields, "dependencies");
  s.input_modalities = list_of(fields, "input_modalities");
  s.output_modalities = list_of(fields, "output_modalities");
  s.holder_did = read_text(fields, "holder_did");
  if (auto p = read_number(fields, "proficiency")) {
    // Written as a negated range so that NaN is refused too, since each comparison with NaN is
    // false. 0.0 and 1.0 pass, 1.2 does not.
    if (!(*p >= 0.0 && *p <= 1.0))
      return refuse(core::fill("proficiency must be between 0.0 and 1.0, got {}", {core::format_float_plain(*p)}));
    s.common().confidence = *p;
  }
  KELNO_TRY(auto practice, read_integer(fields, "practice_count"));
  // A negative count or a value that is no whole number leaves the field untouched, while
  // 5000000000 is refused because it exceeds 32 bits. The sign test has to precede the cast, which
  // would turn -1 into a huge unsigned number.
  if (practice && *practice >= 0) {
    KELNO_TRY(s.practice_count, u32_count(static_cast<std::uint64_t>(*practice), "skill practice_count"));
  }
  // Stricter than the count above: 1.5 is refused here, where read_integer would give none.
  KELNO_TRY(s.last_practiced_at, checked_integer(fields, "last_practiced_at"));
  if (const auto* v = find_key(fields, "strategies")) {
    // A JSON null counts as present, so it is refused here as not being an array.
    if (!v->is_array())
      return refuse("skill 'strategies' invalid: " +
                    core::invalid_type(core::describe_json(*v), "a sequence").message());
    for (const auto& element : *v) {
      auto strategy = core::skill_strategy_from_json(element);
      // One bad element refuses the whole skill, so no strategy is skipped silently.
      if (!strategy) return refuse("skill 'strategies' invalid: " + strategy.error());
      s.strategies.push_back(std::move(*strategy));
    }
  }
  if (const auto* v = find_key(fields, "transferable"); v != nullptr && v->is_boolean()) s.transferable = v->get<bool>();
  return s;
}

}  // namespace kelno::cal
