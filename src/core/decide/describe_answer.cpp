/*
 * Renders an answer as text for diagnostics, naming the kind it holds. Probabilities appear in key
 * order because they come from an ordered map. A score's legend is left out, so two answers that
 * differ only there read the same.
 */
#include <string>

#include "core/decide/decision.hpp"
#include "core/json/float_format.hpp"

namespace kelno::core::decide {
namespace {

std::string floats(const std::map<std::string, float>& values) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + key + "\": " + format_float_debug(value);
  }
  return out + "}";
}

}  // namespace

std::string describe_answer(const Answer& answer) {
  if (const auto* noul = std::get_if<NoulAnswer>(&answer)) return "Noul { p: " + format_float_debug(noul->p) + " }";
  if (const auto* choice = std::get_if<ChoiceAnswer>(&answer)) {
    return "Choice { choice: \"" + choice->choice + "\", probabilities: " + floats(choice->probabilities) +
           ", confidence: " + format_float_debug(choice->confidence) + " }";
  }
  // The other two kinds have returned by now; a kind added to the variant without its own branch
  // would make this get throw.
  const auto& score = std::get<ScoreAnswer>(answer);
  return "Score { score: " + format_float_debug(score.score) + ", probabilities: " + floats(score.probabilities) +
         ", confidence: " + format_float_debug(score.confidence) + " }";
}

}  // namespace kelno::core::decide
