#pragma once
// The loop's client of a decision model. It writes typed questions about a
// JSON state as one decision request, sends it through a transport, reads
// the reply against the questions, and counts calls and failures for the
// pass report. `classify_causes` is its one ready-made question set: the
// cause of each failed tool call, asked at most once per pass per distinct
// text and never for more texts than the budget allows.
//
// Shared by reference between the engine and the analyzers, from several
// threads. `stats` and `cause_cache` are separate mutexes, never held
// together and never held while the transport is called. Code under them
// does not throw. Two concurrent `classify_causes` may both ask about one
// text; the later store wins.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"
#include "llm/loop_error.hpp"
#include "loop/decide/ask.hpp"
#include "loop/records/judged_by.hpp"

namespace kelno::loop {

// How the decider reaches a decision model. Implementations are shared
// between threads.
class DecisionTransport {
 public:
  DecisionTransport() = default;
  DecisionTransport(const DecisionTransport&) = delete;
  DecisionTransport& operator=(const DecisionTransport&) = delete;
  virtual ~DecisionTransport();

  // One round trip of the decision wire protocol.
  virtual std::expected<std::string, llm::LoopError> decide(std::string_view request) const = 0;
  // Whether the model's probabilities are calibrated.
  virtual bool calibrated() const = 0;
  // A name for the transport, reported as the backend.
  virtual std::string describe() const = 0;
};

// Counters since the last reset. Written with the members in this order,
// `last_error` only when present.
struct DeciderReport {
  std::string backend;
  bool calibrated = false;
  std::uint64_t calls = 0;
  std::uint64_t failed_calls = 0;
  std::optional<std::string> last_error;

  core::OrderedJson to_json() const;
  friend bool operator==(const DeciderReport&, const DeciderReport&) = default;
};
// Compact, members in declaration order.
std::string write_decider_report(const DeciderReport& report);

// A classified tool failure.
struct CauseVerdict {
  std::string cause;
  double probability = 0.0;
  JudgedBy judged_by;
};

class Decider {
 public:
  // At most this many questions go into one classify request.
  static constexpr std::size_t kClassifyBatch = 16;
  // A cause is accepted from this probability on.
  static constexpr double kAcceptCause = 0.6;
  static constexpr std::string_view kToolCauseStage = "tool_cause";

  Decider(std::unique_ptr<DecisionTransport> transport, std::size_t classify_budget);
  Decider(const Decider&) = delete;
  Decider& operator=(const Decider&) = delete;

  // One request with these questions about `state`. Every call is counted;
  // a failure (no questions, the transport's error, an unreadable reply) is
  // LOP-E051 and becomes the last error.
  std::expected<Answered, llm::LoopError> ask(const core::Json& state, std::span<const Ask> asks) const;

  // Failure text → its cause, or none (not calibrated, asked without an
  // answer, below the acceptance bar, or past the budget). Never fails.
  std::map<std::string, std::optional<CauseVerdict>> classify_causes(std::span<const std::string> failures) const;

  // What analyzers read before they ask: whether the backend's answers are
  // calibrated, its name for judged-by stamps, and the greatest number of
  // questions one analyzer may put in one pass.
  bool calibrated() const { return transport_->calibrated(); }
  std::string describe() const { return transport_->describe(); }
  std::size_t question_budget() const { return classify_budget_; }

  // Zero the counters, clear the last error, empty the cause cache.
  void reset() const;
  DeciderReport report() const;

 private:
  struct Stats {
    std::uint64_t calls = 0;
    std::uint64_t failed_calls = 0;
    std::optional<std::string> last_error;
  };

  std::expected<std::string, llm::LoopError> call_transport(std::string_view request) const;

  std::unique_ptr<DecisionTransport> transport_;
  std::size_t classify_budget_;
  mutable std::mutex stats_mu_;
  mutable Stats stats_;
  mutable std::mutex cache_mu_;
  mutable std::map<std::string, std::optional<CauseVerdict>> cause_cache_;
};

// The causes a tool failure is classified into, in the order offered:
// (option id, description sent to the model).
std::span<const std::pair<std::string_view, std::string_view>> tool_failure_causes();

}  // namespace kelno::loop
