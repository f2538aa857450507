// Decision replies: a backend's wire reply read strictly, a general model's
// answer read leniently (through the emulating backend, over a model that
// answers with the input), and an endpoint's HTTP reply. The first input
// byte picks the questions (and the HTTP status); the rest is the reply.
// Answers that read are normalised: each distribution covers every option
// or level and sums to 1, a choice is an option, a score and every
// confidence lie in their ranges; and the decision's wire form reads back
// strictly to the same answers. The answers read from each kept input are
// written down.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/decide/decision.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "llm/decide/http_exchange.hpp"
#include "llm/decide/llm_emulated.hpp"
#include "llm/llm_backend.hpp"
#include "fuzz_support.hpp"

using namespace kelno;
using namespace kelno::core::decide;

namespace {

// `complete` ignores its prompt and never returns an error, so what the emulating backend has to
// interpret is exactly the fuzzed text.
class Echo final : public llm::LlmBackend {
 public:
  explicit Echo(std::string reply) : reply_(std::move(reply)) {}
  std::string model() const override { return "echo"; }
  std::expected<std::string, llm::LoopError> complete(std::string_view) const override { return reply_; }

 private:
  std::string reply_;
};

// Built once, on the first call, and shared by later inputs. The order is part of what an input
// means: the target indexes this array with the first byte, so moving a set changes what every
// kept input exercises.
const std::array<QuestionSet, 4>& question_sets() {
  static const std::array<QuestionSet, 4> sets = [] {
    const Question noul = NoulQuestion{"is it tea?", NoulCriteria{"tea", "not tea"}};
    const Question choice = ChoiceQuestion{"which?", {{"a", "first"}, {"b", "second"}, {"c", "third"}}};
    const Question score = ScoreQuestion{"how much?", {"none", "some", "much", "all"}};
    const Question pair = ScoreQuestion{"yes?", {"no", "yes"}};
    return std::array<QuestionSet, 4>{QuestionSet{{"q", noul}}, QuestionSet{{"q", choice}},
                                      QuestionSet{{"q", score}, {"r", pair}},
                                      QuestionSet{{"a", noul}, {"b", choice}, {"c", score}}};
  }();
  return sets;
}

// The tolerance is absolute. A NaN on either side compares false, so it counts as a difference.
bool close(float a, float b) { return std::fabs(a - b) <= 1e-5F; }

bool same_distribution(const std::map<std::string, float>& a, const std::map<std::string, float>& b) {
  if (a.size() != b.size()) return false;
  // Both maps iterate in key order, so equal maps line up entry by entry. The size test above
  // keeps `ib` from running past its end.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first || !close(ia->second, ib->second)) return false;
  return true;
}

void check_distribution(const std::map<std::string, float>& p, std::size_t n) {
  FUZZ_CHECK(p.size() == n);
  // Summed in double, so that adding up the floats brings next to no rounding of its own into the
  // tolerance below.
  double sum = 0.0;
  for (const auto& [key, value] : p) {
    FUZZ_CHECK(std::isfinite(value) && value >= 0.0F);
    sum += value;
  }
  FUZZ_CHECK(std::fabs(sum - 1.0) <= 1e-4);
}

void check_answers(const QuestionSet& questions, const AnswerSet& answers) {
  // Equal sizes together with a hit for every question id below mean that no answer is missing and
  // none is extra.
  FUZZ_CHECK(answers.size() == questions.size());
  for (const auto& [id, question] : questions) {
    const auto it = answers.find(id);
    FUZZ_CHECK(it != answers.end());
    const Answer& answer = it->second;
    if (std::holds_alternative<NoulQuestion>(question)) {
      const auto* a = std::get_if<NoulAnswer>(&answer);
      FUZZ_CHECK(a != nullptr && a->p >= 0.0F && a->p <= 1.0F);
    } else if (const auto* q = std::get_if<ChoiceQuestion>(&question)) {
      const auto* a = std::get_if<ChoiceAnswer>(&answer);
      FUZZ_CHECK(a != nullptr && q->options.contains(a->choice));
      check_distribution(a->probabilities, q->options.size());
      // The distribution already has as many entries as there are options and its keys are unique,
      // so finding each key among the options proves the two key sets equal.
      for (const auto& [key, p] : a->probabilities) FUZZ_CHECK(q->options.contains(key));
      FUZZ_CHECK(a->confidence >= 0.0F && a->confidence <= 1.0F);
    } else {
      const auto& s = std::get<ScoreQuestion>(question);
      const auto* a = std::get_if<ScoreAnswer>(&answer);
      FUZZ_CHECK(a != nullptr);
      check_distribution(a->probabilities, s.levels.size());
      // Levels count from zero: four levels allow a score from 0 to 3, two levels from 0 to 1. The
      // subtraction needs at least one level, which every set above has.
      FUZZ_CHECK(a->score >= 0.0F && a->score <= static_cast<float>(s.levels.size() - 1));
      FUZZ_CHECK(a->confidence >= 0.0F && a->confidence <= 1.0F);
      FUZZ_CHECK(a->legend.size() == s.levels.size());
    }
  }
}

bool same_answer(const Answer& x, const Answer& y) {
  // Both answers must hold the same alternative before the `std::get` calls on `y`, which would
  // throw on a mismatch.
  if (x.index() != y.index()) return false;
  if (const auto* a = std::get_if<NoulAnswer>(&x)) return close(a->p, std::get<NoulAnswer>(y).p);
  if (const auto* a = std::get_if<ChoiceAnswer>(&x)) {
    const auto& b = std::get<ChoiceAnswer>(y);
    return a->choice == b.choice && close(a->confidence, b.confidence) &&
           same_distribution(a->probabilities, b.probabilities);
  }
  const auto& a = std::get<ScoreAnswer>(x);
  const auto& b = std::get<ScoreAnswer>(y);
  return close(a.score, b.score) && close(a.confidence, b.confidence) && a.legend == b.legend &&
         same_distribution(a.probabilities, b.probabilities);
}

// Shared by both reading paths. The answers are checked before they are written down, and the
// round trip comes last, compared with a tolerance for numbers but exactly for choices and
// legends.
void check_decision(const DecideRequest& request, const Decision& decision) {
  check_answers(request.questions, decision.answers);
  const core::Json wire = decision.to_json();
  fuzz::answer(core::write_sorted(wire.at("answers")));
  const auto again = parse_answers(request.questions, wire.at("answers"), false);
  FUZZ_CHECK(again.has_value());
  for (const auto& [id, answer] : decision.answers) FUZZ_CHECK(same_answer(answer, again->at(id)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no first byte to read, and `size - 1` would wrap around. A single byte is
  // accepted and gives an empty reply.
  if (size == 0 || size > 16384) return 0;
  const std::uint8_t pick = data[0];
  const std::string reply(fuzz::as_text(data + 1, size - 1));
  DecideRequest request;
  request.state = "the state";
  // The low two bits of the byte pick the set and the next two the status, so they vary
  // independently. A byte of 6 gives set 2 (6 % 4), the two scores, and status index 1 (6 / 4),
  // which is 429.
  request.questions = question_sets()[pick % question_sets().size()];
  // The sets are fixed, so a failure here points at the validation or the sets, not at the input.
  FUZZ_CHECK(request.validate().has_value());
  const auto start = std::chrono::steady_clock::now();

  if (const auto value = core::parse_json(reply, core::DuplicateKeys::KeepLast)) {
    // A reply may be refused, but only with the one code checked in the else branch, where
    // `decision` is still in scope.
    if (const auto decision = Decision::from_wire(request, *value, "cmd", "m", true, start))
      check_decision(request, *decision);
    else
      FUZZ_CHECK(decision.error().code() == "DEC-E003");
  }

  llm::decide::LlmEmulated emulated(std::make_unique<Echo>(reply), "echo");
  // A refusal is accepted here whatever its code. A reply that reads on both paths writes its
  // answers down twice, the wire reading first, so swapping the two blocks could change the
  // recorded text.
  if (const auto decision = emulated.decide(request)) {
    FUZZ_CHECK(!decision->calibrated);
    check_decision(request, *decision);
  }

  constexpr std::array<std::uint16_t, 4> kStatus = {200, 429, 503, 404};
  llm::decide::HttpReply http{kStatus[(pick / 4) % kStatus.size()], std::nullopt, reply};
  const auto checked = llm::decide::check_status("endpoint", http);
  // Only one direction is required: a reply that passes must have had status 200, but a 200 may
  // still be refused.
  if (checked) FUZZ_CHECK(http.status == 200);
  (void)llm::decide::cloudflare_errors(checked ? *checked : core::Json());
  // Here the whole reply stands in for the header's value. Whatever number is read is accepted, as
  // long as empty text yields none.
  if (const auto seconds = llm::decide::parse_retry_after(reply)) FUZZ_CHECK(!reply.empty());
  return 0;
}
