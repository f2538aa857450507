/*
 * Turns a JSON reply into typed answers checked against the questions asked, and writes decisions
 * back out as JSON. Decision::from_wire hands the reply's `answers` to parse_answers in strict
 * mode; each question then goes through parse_answer, which picks the parser by the question's
 * type. Choice and score answers fill a map of probabilities, rescale it to sum 1, and only then
 * derive the pick, score or confidence from it. The parsers return plain messages, which
 * parse_answers wraps into a malformed error naming the question. Lenient mode accepts looser
 * shapes and ignores some fields the reply states about itself.
 */
#include "core/decide/decision.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json/float_format.hpp"
#include "core/text/decimal.hpp"

namespace kelno::core::decide {
namespace {

// How far a strict sum may lie from 1: 0.99 passes and is rescaled, 0.98 is refused.
constexpr float kSumSlack = 0.0101F;
// A noul probability may overshoot 0..1 by this margin and is then clamped: 1.005 becomes 1, while
// 1.02 is an error.
constexpr float kNoulLow = -0.01F;
constexpr float kNoulHigh = 1.01F;

// The shortest decimal that reads back to `value`, read as a double.
double widen_shortest(float value) {
  // Going through text keeps float noise out of the output: 0.1F cast straight to double would
  // print as 0.10000000149011612, but read back from its shortest text it is 0.1.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return static_cast<double>(value);
  return std::strtod(std::string(buf, end).c_str(), nullptr);
}

// Numbers in messages: shortest single-precision form, no exponent.
std::string show(float value) { return core::format_float_plain(widen_shortest(value)); }

// Empty for anything that is not a number and for values that do not fit a float: 1e39 is finite
// as a double but becomes infinity here.
std::optional<float> as_f32(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const float f = static_cast<float>(value.get<double>());
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

DecideError malformed(std::string_view id, const std::string& message) {
  return DecideError::malformed(quote_text(id) + ": " + message);
}

// Rescales to sum 1; the message on failure.
std::optional<std::string> normalize(std::map<std::string, float>& probabilities, bool lenient) {
  // Checked before summing, because a negative value could hide in a good total: 1.2 and -0.2 add
  // up to 1. On any failure the map is left unscaled.
  for (const auto& [key, p] : probabilities) {
    if (p < 0) return "negative probability " + show(p) + " for " + quote_text(key);
  }
  // An empty or all-zero map sums to 0 and is refused in both modes, so the division below never
  // has a zero divisor.
  float sum = 0.0F;
  for (const auto& [key, p] : probabilities) sum += p;
  // Weights near the single-precision maximum add up to infinity, which
  // would divide every probability down to 0: refused as any other sum.
  const bool ok = std::isfinite(sum) && (lenient ? sum > 0 : std::fabs(sum - 1.0F) <= kSumSlack);
  if (!ok) return "probabilities sum to " + show(sum) + ", not 1";
  // Lenient input may be plain weights: 3 and 1 become 0.75 and 0.25.
  for (auto& [key, p] : probabilities) p /= sum;
  return std::nullopt;
}

std::pair<std::string, float> argmax(const std::map<std::string, float>& probabilities) {
  std::pair<std::string, float> best{"", -std::numeric_limits<float>::infinity()};
  for (const auto& [key, p] : probabilities) {
    // The strict comparison keeps the first key in map order on a tie, so equal probabilities give
    // the same pick every time.
    if (p > best.second) best = {key, p};
  }
  return best;
}

// Maps the top probability from the range 1/n..1 onto 0..1, so an even spread gives 0 and
// certainty gives 1. With n = 4 and p_max = 0.7 it is (2.8 - 1) / 3 = 0.6.
float derived_confidence(float p_max, std::size_t n) {
  // A single option leaves no doubt, and n = 1 would divide by zero below.
  if (n < 2) return 1.0F;
  const float nf = static_cast<float>(n);
  return std::clamp((p_max * nf - 1.0F) / (nf - 1.0F), 0.0F, 1.0F);
}

// Three outcomes: a value, an error, or an empty optional that tells the caller to derive the
// confidence instead. Lenient mode returns empty without looking at the field.
std::expected<std::optional<float>, std::string> provided_confidence(const Json& answer, bool lenient) {
  if (lenient) return std::optional<float>{};
  auto it = answer.find("confidence");
  if (it == answer.end() || it->is_null()) return std::optional<float>{};
  auto f = as_f32(*it);
  if (!f) return std::unexpected(std::string("confidence is not a finite number"));
  // Out-of-range values are clamped, not refused: 1.7 becomes 1.
  return std::optional<float>{std::clamp(*f, 0.0F, 1.0F)};
}

std::optional<std::size_t> level_index(std::string_view key, std::size_t n) {
  auto v = core::parse_unsigned_decimal(key);
  // With three levels "2" is accepted and "3" is not.
  if (!v || *v >= n) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

using AnswerResult = std::expected<Answer, std::string>;

AnswerResult parse_noul(const Json& a) {
  const Json* value = nullptr;
  // The first key present wins, even when its value is unusable: a null `noul` is an error
  // although `p` may hold a number.
  for (const char* key : {"noul", "p", "probability"}) {
    if (auto it = a.find(key); it != a.end()) {
      value = &*it;
      break;
    }
  }
  if (value == nullptr) return std::unexpected(std::string("noul answer has no `noul` probability"));
  auto p = as_f32(*value);
  if (!p) return std::unexpected(std::string("noul probability is not a finite number"));
  if (*p < kNoulLow || *p > kNoulHigh) return std::unexpected("noul probability " + show(*p) + " is outside 0..=1");
  return NoulAnswer{std::clamp(*p, 0.0F, 1.0F)};
}

AnswerResult parse_choice(const ChoiceQuestion& q, const Json& a, bool lenient) {
  std::map<std::string, float> probabilities;
  // Every option starts at 0, so one the reply leaves out counts as 0 in the sum and still appears
  // in the answer.
  for (const auto& [key, description] : q.options) probabilities.emplace(key, 0.0F);
  std::optional<std::string> picked;
  // A `choice` that is not a string is treated as absent.
  if (auto it = a.find("choice"); it != a.end() && it->is_string()) picked = it->get<std::string>();
  auto given = a.find("probabilities");
  // An empty object still counts as given: it ends in a sum of 0 and an error, not in the fallback
  // below.
  if (given != a.end() && given->is_object()) {
    for (const auto& [key, value] : given->items()) {
      if (!q.options.contains(key)) return std::unexpected("probability for unknown option " + quote_text(key));
      auto p = as_f32(value);
      if (!p) return std::unexpected("probability for " + quote_text(key) + " is not a finite number");
      probabilities[key] = *p;
    }
  } else if (lenient && picked && q.options.contains(*picked)) {
    // A bare pick becomes certainty: its option gets 1, the others keep 0.
    probabilities[*picked] = 1.0F;
  } else {
    return std::unexpected(std::string("choice answer has no `probabilities`"));
  }
  if (auto message = normalize(probabilities, lenient)) return std::unexpected(*message);
  const auto [best, p_max] = argmax(probabilities);
  std::string chosen = best;
  // The reply's own pick wins over the most probable option, even if the two differ. An unknown
  // pick is an error in strict mode; in lenient mode the most probable option stands in.
  if (picked) {
    if (q.options.contains(*picked)) {
      chosen = *picked;
    } else if (!lenient) {
      return std::unexpected("choice " + quote_text(*picked) + " is not an option");
    }
  }
  auto confidence = provided_confidence(a, lenient);
  if (!confidence) return std::unexpected(confidence.error());
  // The derived value rests on the highest probability, not on that of the chosen option.
  return ChoiceAnswer{std::move(chosen), std::move(probabilities),
                      confidence->value_or(derived_confidence(p_max, q.options.size()))};
}

AnswerResult parse_score(const ScoreQuestion& q, const Json& a, bool lenient) {
  const std::size_t n = q.levels.size();
  std::map<std::string, float> probabilities;
  // Keys are the level indices as decimal text; the score sum below relies on this when it reads
  // them back as numbers.
  for (std::size_t i = 0; i < n; ++i) probabilities.emplace(std::to_string(i), 0.0F);
  std::optional<float> given_score;
  if (auto it = a.find("score"); it != a.end()) given_score = as_f32(*it);
  // The zero test keeps n - 1 from wrapping around when there are no levels.
  const float top = static_cast<float>(n == 0 ? 0 : n - 1);
  auto given = a.find("probabilities");
  if (given != a.end() && given->is_object()) {
    for (const auto& [key, value] : given->items()) {
      // An index is tried first. Lenient mode then also accepts a level's label as key, so a label
      // that itself reads as a valid index is taken as that index.
      std::optional<std::size_t> index = level_index(key, n);
      if (!index && lenient && n > 0) {
        for (std::size_t i = 0; i < n; ++i) {
          if (q.levels[i] == key) {
            index = i;
            break;
          }
        }
      }
      if (!index) return std::unexpected("probability for unknown level " + quote_text(key));
      auto p = as_f32(value);
      if (!p) return std::unexpected("probability for " + quote_text(key) + " is not a finite number");
      // Written under the canonical index text, so a label and an index for the same level share
      // one entry and the one read later replaces the other.
      probabilities[std::to_string(*index)] = *p;
    }
  } else if (lenient && given_score && *given_score >= 0 && *given_score <= top) {
    // A bare score puts all weight on the nearest level: 1.6 goes to level 2, and the final score
    // is then 2, not 1.6.
    probabilities[std::to_string(static_cast<std::size_t>(std::round(*given_score)))] = 1.0F;
  } else {
    return std::unexpected(std::string("score answer has no `probabilities`"));
  }
  if (auto message = normalize(probabilities, lenient)) return std::unexpected(*message);
  float score = 0.0F;
  // The mean level, weighted by probability: 0.2, 0.5 and 0.3 on levels 0 to 2 give 0.5 + 0.6 =
  // 1.1.
  for (const auto& [key, p] : probabilities) score += static_cast<float>(std::stoul(key)) * p;
  // In strict mode a score stated by the reply replaces the mean once it lies within the levels;
  // it need not agree with the probabilities.
  if (!lenient && given_score) {
    if (*given_score < 0 || *given_score > top) {
      return std::unexpected("score " + show(*given_score) + " is outside 0..=" + std::to_string(n == 0 ? 0 : n - 1));
    }
    score = *given_score;
  }
  const auto [best, p_max] = argmax(probabilities);
  auto confidence = provided_confidence(a, lenient);
  if (!confidence) return std::unexpected(confidence.error());
  std::map<std::string, std::string> legend;
  if (auto it = a.find("legend"); !lenient && it != a.end() && it->is_object()) {
    for (const auto& [key, label] : it->items()) {
      if (label.is_string()) legend.emplace(key, label.get<std::string>());
    }
    // The reply's legend is kept only with as many text labels as there are levels. One null label
    // among three leaves two, so the whole legend is dropped and rebuilt from the question.
    if (legend.size() != n) legend.clear();
  }
  if (legend.empty()) {
    for (std::size_t i = 0; i < n; ++i) legend.emplace(std::to_string(i), q.levels[i]);
  }
  return ScoreAnswer{score, std::move(probabilities), confidence->value_or(derived_confidence(p_max, n)),
                     std::move(legend)};
}

// Checks the answer's shape and `type` before the parser for the asked type runs.
AnswerResult parse_answer(const Question& question, const Json& a, bool lenient) {
  if (!a.is_object()) {
    if (lenient && a.is_number() && std::holds_alternative<NoulQuestion>(question)) {
      // A bare 0.8 is wrapped as an object so that the usual range check and clamping still apply.
      if (as_f32(a)) return parse_noul(Json{{"noul", a}});
    }
    return std::unexpected(std::string("an answer must be a JSON object"));
  }
  const std::string_view asked = question_tag(question);
  // A missing `type` is accepted, but one that is present must match the question in both modes.
  if (auto it = a.find("type"); it != a.end()) {
    if (!it->is_string()) return std::unexpected(std::string("`type` is not a string"));
    const std::string& answered = it->get_ref<const std::string&>();
    if (answered != asked) {
      if (answered == "noul" || answered == "choice" || answered == "score") {
        return std::unexpected("answered as " + quote_text(answered) + " but asked as " + quote_text(asked));
      }
      return std::unexpected("unknown answer type " + quote_text(answered));
    }
  }
  if (const auto* c = std::get_if<ChoiceQuestion>(&question)) return parse_choice(*c, a, lenient);
  if (const auto* s = std::get_if<ScoreQuestion>(&question)) return parse_score(*s, a, lenient);
  return parse_noul(a);
}

Json probability_map(const std::map<std::string, float>& probabilities) {
  Json out = Json::object();
  for (const auto& [key, p] : probabilities) out[key] = num(p);
  return out;
}

// Empty for a missing, negative or fractional-typed count: -1 and 2.0 both yield nothing, so bad
// usage data never fails a decision.
std::optional<std::uint64_t> whole_count(const Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

Json num(float value) {
  // JSON has no infinity or NaN, so these become null.
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(widen_shortest(value));
}

DecideResult<AnswerSet> parse_answers(const QuestionSet& questions, const Json& answers, bool lenient) {
  if (!answers.is_object()) return std::unexpected(DecideError::malformed("`answers` is not a JSON object"));
  AnswerSet out;
  // The questions drive the loop: answers to ids nobody asked are ignored, while one missing or
  // bad answer fails the whole set.
  for (const auto& [id, question] : questions) {
    auto it = answers.find(id);
    if (it == answers.end()) return std::unexpected(DecideError::malformed("no answer for question " + quote_text(id)));
    auto answer = parse_answer(question, *it, lenient);
    if (!answer) return std::unexpected(malformed(id, answer.error()));
    out.emplace(id, std::move(*answer));
  }
  return out;
}

// Uses the same keys and type tags that the parsers above read.
Json answer_to_wire(const Answer& answer) {
  Json out = Json::object();
  if (const auto* n = std::get_if<NoulAnswer>(&answer)) {
    out["noul"] = num(n->p);
    out["type"] = "noul";
  } else if (const auto* c = std::get_if<ChoiceAnswer>(&answer)) {
    out["choice"] = c->choice;
    out["confidence"] = num(c->confidence);
    out["probabilities"] = probability_map(c->probabilities);
    out["type"] = "choice";
  } else if (const auto* s = std::get_if<ScoreAnswer>(&answer)) {
    out["confidence"] = num(s->confidence);
    Json legend = Json::object();
    for (const auto& [key, label] : s->legend) legend[key] = label;
    out["legend"] = std::move(legend);
    out["probabilities"] = probability_map(s->probabilities);
    out["score"] = num(s->score);
    out["type"] = "score";
  }
  return out;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // A start later than now gives 0; a negative difference cast to unsigned would become a huge
  // number.
  if (now < start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

DecideResult<Decision> Decision::from_wire(const DecideRequest& request, const Json& reply, std::string provider,
                                           std::string default_model, bool calibrated,
                                           std::chrono::steady_clock::time_point start) {
  if (!reply.is_object() || !reply.contains("answers")) {
    return std::unexpected(DecideError::malformed("response has no `answers`"));
  }
  KELNO_TRY(AnswerSet answers, parse_answers(request.questions, reply.at("answers"), false));
  Decision d;
  d.answers = std::move(answers);
  // An absent, non-string or empty model name falls back to the default.
  if (auto it = reply.find("model"); it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    d.model = it->get<std::string>();
  } else {
    d.model = std::move(default_model);
  }
  if (auto usage = reply.find("usage"); usage != reply.end() && usage->is_object()) {
    d.input_tokens = whole_count(*usage, "input_tokens");
    d.output_tokens = whole_count(*usage, "output_tokens");
    if (auto cost = usage->find("cost"); cost != usage->end() && cost->is_number()) {
      const double usd = cost->get<double>();
      if (std::isfinite(usd) && usd >= 0) {
        // Rounds up to whole millionths, so a small cost never turns into zero: 0.0000012 gives
        // 1.2 and is stored as 2.
        const double micros = std::ceil(usd * 1'000'000.0);
        // The bound is 2^64; converting a double that large to a 64-bit integer is undefined, so
        // such a cost stays unset.
        if (micros < 18446744073709551616.0) d.usd_micros = static_cast<std::uint64_t>(micros);
      }
    }
  }
  d.provider = std::move(provider);
  d.calibrated = calibrated;
  // Taken last, so the latency includes parsing the reply.
  d.latency_ms = elapsed_ms(start);
  return d;
}

Json Decision::to_json() const {
  Json out = Json::object();
  Json wire = Json::object();
  for (const auto& [id, answer] : answers) wire[id] = answer_to_wire(answer);
  out["answers"] = std::move(wire);
  out["calibrated"] = calibrated;
  out["latency_ms"] = latency_ms;
  out["model"] = model;
  out["provider"] = provider;
  // Usage is left out when nothing is known. Otherwise an unknown token count is written as null,
  // while an unknown cost has no key at all.
  if (input_tokens || output_tokens || usd_micros) {
    Json usage = Json::object();
    usage["input_tokens"] = input_tokens ? Json(*input_tokens) : Json(nullptr);
    usage["output_tokens"] = output_tokens ? Json(*output_tokens) : Json(nullptr);
    if (usd_micros) usage["usd_micros"] = *usd_micros;
    out["usage"] = std::move(usage);
  }
  return out;
}

}  // namespace kelno::core::decide
