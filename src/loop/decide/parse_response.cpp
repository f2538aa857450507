/*
 * Turns the text of a decision reply into an `Answered`, taking the questions in the order asked
 * and stopping at the first fault. The unnamed helpers build the error, check a number or type
 * tag, and read optional text for `parse_response`. Answers land in maps keyed by question id: one
 * probability for a noul, one per named option for a choice. The metadata beside the answers is
 * read last and leniently, a missing or mistyped member falling back to a default, and `judged_by`
 * copies it into a stamp.
 */
#include "loop/decide/parse_response.hpp"

#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"
#include "loop/records/judged_by.hpp"

namespace kelno::loop {
namespace {

using llm::LoopError;
using llm::LoopErrorKind;

std::unexpected<LoopError> malformed(std::string detail) {
  return std::unexpected(LoopError(LoopErrorKind::DecisionFailed, "malformed answer: " + std::move(detail)));
}

std::string q(std::string_view id) { return core::quote_debug(id); }

// A number in [0, 1], integers included.
std::optional<double> probability(const core::Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double p = v->get<double>();
  // Negated so that NaN, for which both comparisons are false, is refused as well. Both ends count
  // as valid: 1.0 passes, 1.01 does not.
  if (!(p >= 0.0 && p <= 1.0)) return std::nullopt;
  return p;
}

// The tag is optional: an answer with no "type", or one that is not a string, is judged by its
// content alone.
bool wrong_type(const core::Json& answer, std::string_view expected) {
  auto it = answer.find("type");
  return it != answer.end() && it->is_string() && it->get_ref<const std::string&>() != expected;
}

std::string string_member(const core::Json& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Ask Ask::noul(std::string id, std::string instructions) {
  return Ask{Noul{std::move(id), std::move(instructions)}};
}

Ask Ask::choice(std::string id, std::string instructions, std::vector<std::pair<std::string, std::string>> options) {
  return Ask{Choice{std::move(id), std::move(instructions), std::move(options)}};
}

// The lambda's explicit return type matters: without it the lambda would return a copy, and the
// reference handed out would dangle.
const std::string& Ask::id() const {
  return std::visit([](const auto& a) -> const std::string& { return a.id; }, question);
}

JudgedBy Answered::judged_by(std::string_view backend, std::string_view stage,
                             std::map<std::string, double> answers) const {
  JudgedBy out;
  out.backend = std::string(backend);
  out.provider = provider;
  out.model = model;
  out.calibrated = calibrated;
  out.latency_ms = latency_ms;
  out.stage = std::string(stage);
  out.answers = std::move(answers);
  return out;
}

std::expected<Answered, LoopError> parse_response(std::string_view reply, std::span<const Ask> asks,
                                                  bool calibrated) {
  // With `KeepLast` a repeated key is no error: {"noul":0.2,"noul":0.9} reads as 0.9.
  auto parsed = core::parse_json(core::trim_white_space(reply), core::DuplicateKeys::KeepLast);
  if (!parsed) return malformed("not JSON: " + parsed.error().to_string());
  const core::Json& root = *parsed;
  // Points into `parsed`, which has to outlive the loop below.
  const core::Json* answers = nullptr;
  if (root.is_object()) {
    auto it = root.find("answers");
    if (it != root.end() && it->is_object()) answers = &*it;
  }
  if (answers == nullptr) return malformed("no `answers` object");

  Answered out;
  for (const Ask& ask : asks) {
    const std::string& id = ask.id();
    auto found = answers->find(id);
    if (found == answers->end()) return malformed("no answer for " + q(id));
    const core::Json& answer = *found;
    if (std::holds_alternative<Ask::Noul>(ask.question)) {
      if (!answer.is_object() || answer.empty()) return malformed(q(id) + " has no probability in [0, 1]");
      if (wrong_type(answer, "noul")) return malformed(q(id) + " is not a noul answer");
      auto it = answer.find("noul");
      auto p = probability(it == answer.end() ? nullptr : &*it);
      if (!p) return malformed(q(id) + " has no probability in [0, 1]");
      out.noul[id] = *p;
      continue;
    }
    const auto& choice = std::get<Ask::Choice>(ask.question);
    if (!answer.is_object() || answer.empty()) return malformed(q(id) + " has no probabilities");
    if (wrong_type(answer, "choice")) return malformed(q(id) + " is not a choice answer");
    auto probs = answer.find("probabilities");
    if (probs == answer.end() || !probs->is_object() || probs->empty()) {
      return malformed(q(id) + " has no probabilities");
    }
    // An offered option the reply leaves out gets no entry, not a zero: options a and b answered
    // by {"a":0.7} give a map holding a alone.
    std::map<std::string, double> distribution;
    // The tree walks its members in byte order of the keys.
    for (auto it = probs->begin(); it != probs->end(); ++it) {
      const std::string& option = it.key();
      const bool offered = std::any_of(choice.options.begin(), choice.options.end(),
                                       [&](const auto& o) { return o.first == option; });
      if (!offered) return malformed(q(id) + " answered an option nobody offered: " + q(option));
      auto p = probability(&it.value());
      if (!p) return malformed(q(id) + " option " + q(option) + " is not in [0, 1]");
      distribution[option] = *p;
    }
    out.choice[id] = std::move(distribution);
  }

  out.provider = string_member(root, "provider");
  out.model = string_member(root, "model");
  // A negative or fractional latency such as 12.5 is passed over, not refused.
  if (auto it = root.find("latency_ms"); it != root.end() && it->is_number_unsigned()) {
    out.latency_ms = it->get<std::uint64_t>();
  }
  // The reply can lower the transport's claim but not raise it. A calibrated transport stays so
  // unless the reply says false; an uncalibrated one stays false even if the reply says true.
  out.calibrated = false;
  if (calibrated) {
    auto it = root.find("calibrated");
    out.calibrated = it != root.end() && it->is_boolean() ? it->get<bool>() : true;
  }
  return out;
}

}  // namespace kelno::loop
