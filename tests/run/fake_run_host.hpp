#pragma once
// A host for driver tests: an executor that answers every tool with
// {"tool": name} (recording idempotency keys, running an optional hook with
// the tool name first, so a test can act while a tool is in flight) and a
// clock that ticks one millisecond per reading.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "run/clock.hpp"
#include "run/executor/host_tool_executor.hpp"

namespace kelno::run::testing_support {

class FakeExecutor final : public executor::HostToolExecutor {
 public:
  executor::ExecResult execute(std::string_view tool_name, std::string_view, const core::Json&,
                               std::string_view idempotency_key) const override {
    if (hook) hook(std::string(tool_name));
    std::lock_guard lock(mutex_);
    keys_.emplace_back(idempotency_key);
    return executor::ExecResult::Ok{core::Json{{"tool", std::string(tool_name)}}};
  }
  bool code_allowed(std::string_view, std::string_view) const override { return false; }
  std::vector<broker::EgressRefusal> refusals() const override { return {}; }
  std::vector<broker::EgressCall> calls() const override { return {}; }
  std::vector<broker::BlobRead> blob_reads() const override { return {}; }
  void bind_run_principal(std::string_view) const override {}
  void bind_artifact_store(std::shared_ptr<cal::KelnoFacade>) const override {}
  executor::ExecResult execute_code(std::string_view, std::string_view, const executor::PreparedCode&,
                                    const core::Json&, std::string_view) const override {
    return executor::ExecResult::Failed{run_core::FailCause::ExecutorError, "no code"};
  }
  bool runtime_supported(std::string_view) const override { return false; }
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override { return nullptr; }

  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }

  std::function<void(const std::string&)> hook;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> keys_;
};

class FixedClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return now++; }
  mutable std::atomic<std::uint64_t> now{1'700'000'000'000};
};

}  // namespace kelno::run::testing_support
