#pragma once
// A general language model asked to act as the decision model: the request
// goes out as one JSON text with fixed instructions describing the answer
// format, a code fence is taken off the reply, and the answers are read in
// the lenient mode. Its probabilities are not calibrated.
//
// A bounded call runs the model on a detached worker thread and stops
// waiting when the request's timeout runs out; the worker keeps its own
// references to the model and the prompt, so the backend may be dropped
// meanwhile. At most kMaxAbandoned such workers may still be running for
// one backend after their callers gave up; beyond that a bounded call fails
// at once instead of piling up more threads behind a stuck model.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/decide/decision_backend.hpp"
#include "llm/llm_backend.hpp"

namespace kelno::llm::decide {

class LlmEmulated final : public core::decide::DecisionBackend {
 public:
  static constexpr std::size_t kMaxAbandoned = 4;

  // `spec` is the text after "llm:", kept in its written case.
  LlmEmulated(std::unique_ptr<LlmBackend> llm, std::string_view spec);

  // The prompt: {"instructions","loop":1,"op":"decide","questions","state"},
  // compact, keys in byte order.
  static std::string request_json(const core::decide::DecideRequest& request);
  static std::string_view instructions();

  core::decide::DecideResult<core::decide::Decision> decide(const core::decide::DecideRequest& request) const override;
  bool calibrated() const override { return false; }
  std::string describe() const override { return "llm:" + spec_; }

  // Workers still running whose callers gave up (for tests and diagnostics).
  std::size_t abandoned() const { return abandoned_->load(); }

 private:
  core::decide::DecideResult<std::string> ask_bounded(std::string prompt, std::chrono::nanoseconds timeout) const;

  std::string spec_;
  std::shared_ptr<const LlmBackend> llm_;
  std::shared_ptr<std::atomic<std::size_t>> abandoned_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace kelno::llm::decide
