#pragma once
// The decision backend that runs a local program per call: the request's
// wire JSON (without a model) on standard input, one decision reply on
// standard output. The command line is split on white space and run without
// a shell, with the registered secret variables removed from its
// environment; the child is killed at the call's budget.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/decide/decision_backend.hpp"

namespace kelno::llm::decide {

class CommandDecide final : public core::decide::DecisionBackend {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{300};

  // DEC-E001 "cmd is empty" when the line holds no word.
  static core::decide::DecideResult<std::unique_ptr<CommandDecide>> create(std::string_view cmd);

  core::decide::DecideResult<core::decide::Decision> decide(const core::decide::DecideRequest& request) const override;
  // True until a reply declares "calibrated": false; never set again.
  bool calibrated() const override { return calibrated_.load(std::memory_order_relaxed); }
  std::string describe() const override { return "cmd:" + argv_.front(); }

 private:
  explicit CommandDecide(std::vector<std::string> argv) : argv_(std::move(argv)) {}

  std::vector<std::string> argv_;
  mutable std::atomic<bool> calibrated_{true};
};

}  // namespace kelno::llm::decide
