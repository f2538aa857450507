/*
 * Turns decision questions from JSON into typed values and back, and holds them to the limits of
 * their kind. Reading goes from the set to each entry: the JSON shape is checked first, then the
 * built question passes through validate_question, so a parsed question already obeys the limits.
 * DecideRequest::validate runs the same check again, because a set can also be filled directly in
 * code, and adds the rules for state and ids. Writing checks nothing, so a request should be
 * validated before to_wire.
 */
#include "core/decide/question.hpp"

#include "core/json/debug_quote.hpp"
#include "core/text/trim.hpp"

namespace kelno::core::decide {
namespace {

// Text made only of white space counts as empty.
bool blank(std::string_view text) { return core::trim_white_space(text).empty(); }

DecideError invalid(std::string_view id, std::string_view message) {
  return DecideError::invalid_question(quote_text(id) + ": " + std::string(message));
}

// The fallback key counts only when the primary one is absent. With "true" and "yes", {"yes":
// "ok"} gives "ok", but {"true": 1, "yes": "ok"} fails, since "true" is found first and is not a
// string. The message names the primary key in both cases.
DecideResult<std::string> noul_text(std::string_view id, const Json& criteria, const char* primary,
                                    const char* fallback) {
  auto it = criteria.find(primary);
  if (it == criteria.end()) it = criteria.find(fallback);
  if (it == criteria.end() || !it->is_string()) {
    return std::unexpected(invalid(id, std::string("noul `criteria` needs a \"") + primary + "\" string"));
  }
  return it->get<std::string>();
}

}  // namespace

std::string quote_text(std::string_view text) { return core::quote_debug(text); }

// The tag follows from the type held. It has to equal the word question_from_wire compares for
// that kind, or a written question could not be read back.
std::string_view question_tag(const Question& question) {
  return std::visit([](const auto& q) { return std::remove_cvref_t<decltype(q)>::kTag; }, question);
}

DecideResult<Question> question_from_wire(std::string_view id, const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid(id, "a question must be a JSON object"));
  auto instructions = value.find("instructions");
  if (instructions == value.end() || !instructions->is_string()) {
    return std::unexpected(invalid(id, "missing string `instructions`"));
  }
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) {
    return std::unexpected(invalid(id, "missing `type` (noul|choice|score)"));
  }
  const std::string& kind = type->get_ref<const std::string&>();
  auto found = value.find("criteria");
  // An explicit null counts as absent. That is an error for choice and score, while a noul
  // question simply goes without criteria.
  const Json* criteria = found == value.end() || found->is_null() ? nullptr : &*found;
  Question question;
  if (kind == "choice") {
    if (criteria == nullptr || !criteria->is_object()) {
      return std::unexpected(invalid(id, "choice `criteria` must be an object of option \xE2\x86\x92 description"));
    }
    ChoiceQuestion q{instructions->get<std::string>(), {}};
    for (const auto& [key, description] : criteria->items()) {
      if (!description.is_string()) return std::unexpected(invalid(id, "choice option descriptions must be strings"));
      q.options.emplace(key, description.get<std::string>());
    }
    question = std::move(q);
  } else if (kind == "score") {
    if (criteria == nullptr || !criteria->is_array()) {
      return std::unexpected(invalid(id, "score `criteria` must be an array of levels, lowest first"));
    }
    ScoreQuestion q{instructions->get<std::string>(), {}};
    for (const Json& level : *criteria) {
      if (!level.is_string()) return std::unexpected(invalid(id, "score levels must be strings"));
      q.levels.push_back(level.get<std::string>());
    }
    question = std::move(q);
  } else if (kind == "noul") {
    NoulQuestion q{instructions->get<std::string>(), std::nullopt};
    if (criteria != nullptr) {
      if (!criteria->is_object()) return std::unexpected(invalid(id, "noul `criteria` must be an object"));
      // Once criteria are given, both descriptions are required; one alone is an error.
      KELNO_TRY(std::string yes, noul_text(id, *criteria, "true", "yes"));
      KELNO_TRY(std::string no, noul_text(id, *criteria, "false", "no"));
      q.criteria = NoulCriteria{std::move(yes), std::move(no)};
    }
    question = std::move(q);
  } else {
    return std::unexpected(invalid(id, "unknown question type " + quote_text(kind) + " (noul|choice|score)"));
  }
  KELNO_TRY_VOID(validate_question(id, question));
  return question;
}

// The bounds are inclusive: 2 and 255 options pass, while a choice with the single option "a" is
// refused with "got 1". Option keys must not be blank, but descriptions and level texts may be.
DecideResult<void> validate_question(std::string_view id, const Question& question) {
  // The explicit reference return type lets the visit hand back the question's own string instead
  // of a copy.
  const std::string& instructions = std::visit([](const auto& q) -> const std::string& { return q.instructions; },
                                               question);
  if (blank(instructions)) return std::unexpected(invalid(id, "instructions are empty"));
  if (const auto* choice = std::get_if<ChoiceQuestion>(&question)) {
    const std::size_t n = choice->options.size();
    if (n < 2 || n > 255) {
      return std::unexpected(invalid(id, "a choice needs 2..=255 options, got " + std::to_string(n)));
    }
    for (const auto& [key, description] : choice->options) {
      if (blank(key)) return std::unexpected(invalid(id, "a choice option key is empty"));
    }
  } else if (const auto* score = std::get_if<ScoreQuestion>(&question)) {
    const std::size_t n = score->levels.size();
    if (n < 2 || n > 10) return std::unexpected(invalid(id, "a score needs 2..=10 levels, got " + std::to_string(n)));
  }
  return {};
}

// Writes the canonical form, not the text that was read: noul criteria given as "yes" and "no"
// come out as "true" and "false", and a noul question without criteria gets no such key.
Json question_to_wire(const Question& question) {
  Json out = Json::object();
  out["type"] = std::string(question_tag(question));
  std::visit(
      [&](const auto& q) {
        out["instructions"] = q.instructions;
        using Q = std::remove_cvref_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, NoulQuestion>) {
          if (q.criteria) out["criteria"] = Json{{"false", q.criteria->false_desc}, {"true", q.criteria->true_desc}};
        } else if constexpr (std::is_same_v<Q, ChoiceQuestion>) {
          Json options = Json::object();
          for (const auto& [key, description] : q.options) options[key] = description;
          out["criteria"] = std::move(options);
        } else {
          // Starting from an explicit array makes an empty list come out as [] and not as null.
          Json levels = Json::array();
          for (const std::string& level : q.levels) levels.push_back(level);
          out["criteria"] = std::move(levels);
        }
      },
      question);
  return out;
}

// An object without entries is an error, not an empty set. Blank ids are not looked at here;
// DecideRequest::validate refuses them.
DecideResult<QuestionSet> questions_from_wire(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(
        DecideError::invalid_question("`questions` must be a JSON object of id \xE2\x86\x92 question"));
  }
  QuestionSet out;
  for (const auto& [id, entry] : value.items()) {
    KELNO_TRY(Question q, question_from_wire(id, entry));
    out.emplace(id, std::move(q));
  }
  if (out.empty()) return std::unexpected(DecideError::invalid_question("no questions"));
  return out;
}

Json questions_to_wire(const QuestionSet& questions) {
  Json out = Json::object();
  for (const auto& [id, question] : questions) out[id] = question_to_wire(question);
  return out;
}

// The order decides which error is reported: an empty set, then the state, then ids and questions
// in key order. A null, number or boolean state is refused, while an empty string, object or array
// passes.
DecideResult<void> DecideRequest::validate() const {
  if (questions.empty()) return std::unexpected(DecideError::invalid_question("no questions"));
  if (!state.is_string() && !state.is_object() && !state.is_array()) {
    return std::unexpected(DecideError::invalid_question("`state` must be a string, object or array"));
  }
  for (const auto& [id, question] : questions) {
    if (blank(id)) return std::unexpected(DecideError::invalid_question("a question id is empty"));
    KELNO_TRY_VOID(validate_question(id, question));
  }
  return {};
}

// Without a model the key is left out, not written as null.
Json DecideRequest::to_wire(const std::optional<std::string>& model) const {
  Json out = Json::object();
  if (model) out["model"] = *model;
  out["state"] = state;
  out["questions"] = questions_to_wire(questions);
  return out;
}

}  // namespace kelno::core::decide
