#pragma once
// The decision protocol as its askers see it: typed questions about a JSON
// state, the answers a backend returns, and the trait every way of answering
// implements (an endpoint, a command, an emulating model, a chain of these).
// Backends are shared and may be called from several threads at once.
#include <cstdint>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/decision/decide_error.hpp"

namespace kelno::core {

// Questions. Every kind carries what is to be decided.
struct NoulQuestion {  // yes/no, answered by the probability of true
  std::string instructions;
  std::optional<std::pair<std::string, std::string>> criteria;  // (true_desc, false_desc)
};
struct ChoiceQuestion {
  std::string instructions;
  std::map<std::string, std::string> options;  // key -> description
};
struct ScoreQuestion {
  std::string instructions;
  std::vector<std::string> levels;  // lowest first
};
using Question = std::variant<NoulQuestion, ChoiceQuestion, ScoreQuestion>;

// Ids in ascending byte order, as everywhere in the protocol.
using QuestionSet = std::map<std::string, Question>;

struct DecideRequest {
  nlohmann::json state;  // a string, object or array
  QuestionSet questions;
  // None: each backend applies its own per-call limit.
  std::optional<std::chrono::milliseconds> timeout;
};

// Answers.
struct NoulAnswer {
  float p = 0.0F;
};
struct ChoiceAnswer {
  std::string choice;
  std::map<std::string, float> probabilities;
  float confidence = 0.0F;
};
struct ScoreAnswer {
  float score = 0.0F;  // a position on the level scale, 0 = lowest
  std::map<std::string, float> probabilities;
  float confidence = 0.0F;
  std::map<std::string, std::string> legend;
};
using Answer = std::variant<NoulAnswer, ChoiceAnswer, ScoreAnswer>;

// A diagnostic rendering that names the variant and its fields.
std::string describe_answer(const Answer& answer);

struct Decision {
  std::map<std::string, Answer> answers;
  std::string model;
  std::string provider;
  bool calibrated = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> usd_micros;
};

using DecideResult = std::expected<Decision, DecideError>;

class DecisionBackend {
 public:
  DecisionBackend() = default;
  DecisionBackend(const DecisionBackend&) = delete;
  DecisionBackend& operator=(const DecisionBackend&) = delete;
  virtual ~DecisionBackend() = default;

  // Answers every question of the request within its time budget.
  virtual DecideResult decide(const DecideRequest& request) = 0;
  // Whether this backend's probabilities are calibrated. Cheap; never fails.
  virtual bool calibrated() const = 0;
  // A short label for messages and provenance. Cheap; never fails.
  virtual std::string describe() const = 0;
};

}  // namespace kelno::core
