#pragma once
// Assembly judge: asks a decision backend, for every candidate of one
// ASSEMBLE source, how relevant it is to the source's query and whether a
// one-line summary would lose a detail the query needs. Candidates are
// packed into as few requests as the size limit allows; a judgment covers
// every candidate or fails as a whole.
//
// The decision protocol types here are the least the judge needs of it;
// the backend is reached through a callable so that any backend (or a test
// double) can stand behind it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::cal::decide {

struct ScoreQuestion {
  std::string instructions;
  std::vector<std::string> levels;  // lowest first
};
struct YesNoQuestion {
  std::string instructions;
};
using Question = std::variant<ScoreQuestion, YesNoQuestion>;

struct DecideRequest {
  core::Json state;
  // Ids ordered as text, so "rel_10" comes before "rel_2".
  std::map<std::string, Question> questions;
};

struct ScoreAnswer { float value = 0.0F; };
struct YesNoAnswer { float probability = 0.0F; };
struct ChoiceAnswer { std::string choice; };
using Answer = std::variant<ScoreAnswer, YesNoAnswer, ChoiceAnswer>;

struct Decision {
  std::map<std::string, Answer> answers;
  std::string provider;
  std::string model;
  std::uint64_t latency_ms = 0;
  bool calibrated = false;
};

class DecideError {
 public:
  DecideError(std::string code, std::string text) : code_(std::move(code)), text_(std::move(text)) {}
  static DecideError malformed_answer(std::string text) { return {"DEC-E003", std::move(text)}; }
  const std::string& code() const { return code_; }
  const std::string& text() const { return text_; }
  // DEC-E003 prints "DEC-E003: malformed decision answer: <text>".
  std::string to_string() const;

 private:
  std::string code_;
  std::string text_;
};

using Decide = std::function<std::expected<Decision, DecideError>(const DecideRequest&)>;

// The debug text of an answer, as error texts quote it.
std::string answer_debug(const Answer& answer);

}  // namespace kelno::cal::decide

namespace kelno::cal {

inline constexpr std::size_t kJudgeChunkBytes = 112000;
inline constexpr std::size_t kJudgeCandidateChars = 600;

struct Judgment {
  float relevance = 0.0F;  // score / 3
  float verbatim = 0.0F;
};

struct JudgeProvenance {
  std::string providers;  // distinct, first-seen order, joined by ","
  std::string models;
  std::uint64_t latency_ms = 0;
  std::uint32_t requests = 0;
  bool calibrated = true;  // every decision calibrated (also when none)
};

struct Judgments {
  std::vector<Judgment> judgments;  // one per candidate, candidate order
  JudgeProvenance provenance;
};

// The longest prefix of at most `n` Unicode scalar values; never cuts
// inside a character.
std::string_view cap_chars(std::string_view text, std::size_t n);

// The requests in order, each with the position of its first candidate.
std::vector<std::pair<decide::DecideRequest, std::size_t>> disclosure_requests(
    std::string_view query, const std::vector<std::string>& candidates);

std::expected<Judgments, decide::DecideError> judge_candidates(const decide::Decide& backend,
                                                               std::string_view query,
                                                               const std::vector<std::string>& candidates);

}  // namespace kelno::cal
