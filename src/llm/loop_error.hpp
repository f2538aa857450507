#pragma once
// The error vocabulary of the improvement loop and of the model legs it
// talks to. It lives here, below the loop, because the model clients of
// this layer raise it too. Each kind has a stable code and a fixed phrase;
// the display text is the code, a blank, the phrase, ": " and the detail,
// and that text is all callers rely on. A lower layer's failure is carried
// as text only, never as a nested error.
#include <cstdint>
#include <string>
#include <utility>

namespace kelno::llm {

// Declaration order is the order of the code table in loop_error.cpp.
enum class LoopErrorKind : std::uint8_t {
  Substrate,
  CalUnsupported,
  InvalidTargetRef,
  InvalidProposal,
  InvalidRecommendation,
  IllegalTransition,
  SelfApproval,
  ScopeDenied,
  DestructiveGated,
  AnalyzerFailed,
  AnalyzerParam,
  MissingCapability,
  Llm,
  DecisionFailed,
  NotFound,
  Internal,
};

class LoopError {
 public:
  LoopError(LoopErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static LoopError llm(std::string detail) { return {LoopErrorKind::Llm, std::move(detail)}; }
  static LoopError invalid_proposal(std::string detail) {
    return {LoopErrorKind::InvalidProposal, std::move(detail)};
  }
  // The only kind with two texts: "{code} analyzer {id} failed: {message}".
  static LoopError analyzer_failed(std::string analyzer, std::string message) {
    LoopError e(LoopErrorKind::AnalyzerFailed, std::move(message));
    e.analyzer_ = std::move(analyzer);
    return e;
  }

  LoopErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // Never fails, never truncates; an empty detail leaves ": " at the end.
  std::string to_string() const;

 private:
  LoopErrorKind kind_;
  std::string detail_;
  std::string analyzer_;
};

}  // namespace kelno::llm
