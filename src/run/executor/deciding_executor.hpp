/*
 * Forwards the whole executor interface to a wrapped executor except decider(), which returns the
 * backend given at construction. It keeps no records, pins or bindings of its own, so those stay
 * in the wrapped executor and are seen unchanged through this one. A method added to the interface
 * later needs a forwarding line here, or the call will not reach the wrapped executor.
 */
#pragma once
// Attaches a decision backend to a runner's executor: decision nodes are
// answered by `decider`, everything else goes to `inner` unchanged.
#include <memory>

#include "run/executor/host_tool_executor.hpp"

namespace kelno::run::executor {

class DecidingExecutor final : public HostToolExecutor {
 public:
  // inner must not be null, as the forwarding methods call it untested. decider is stored as given
  // and not called here.
  DecidingExecutor(std::shared_ptr<const HostToolExecutor> inner,
                   std::shared_ptr<const core::decide::DecisionBackend> decider)
      : inner_(std::move(inner)), decider_(std::move(decider)) {}

  ExecResult execute(std::string_view tool_name, std::string_view tool_hash, const core::Json& input,
                     std::string_view idempotency_key) const override {
    return inner_->execute(tool_name, tool_hash, input, idempotency_key);
  }
  bool code_allowed(std::string_view tool_hash, std::string_view executor_uri) const override {
    return inner_->code_allowed(tool_hash, executor_uri);
  }
  std::vector<broker::EgressRefusal> refusals() const override { return inner_->refusals(); }
  std::vector<broker::EgressCall> calls() const override { return inner_->calls(); }
  std::vector<broker::BlobRead> blob_reads() const override { return inner_->blob_reads(); }
  std::vector<broker::EgressAttempt> attempts() const override { return inner_->attempts(); }
  broker::RecordTail<broker::EgressRefusal> refusals_from(std::size_t from) const override {
    return inner_->refusals_from(from);
  }
  broker::RecordTail<broker::EgressCall> calls_from(std::size_t from) const override {
    return inner_->calls_from(from);
  }
  broker::RecordTail<broker::BlobRead> blob_reads_from(std::size_t from) const override {
    return inner_->blob_reads_from(from);
  }
  broker::RecordTail<broker::EgressAttempt> attempts_from(std::size_t from) const override {
    return inner_->attempts_from(from);
  }
  // The wrapped executor's answer is handed back as it is, null included.
  std::shared_ptr<const broker::RecordKeeper> bind_record_keeper(
      std::shared_ptr<const broker::RecordKeeper> keeper) const override {
    return inner_->bind_record_keeper(std::move(keeper));
  }
  void bind_run_principal(std::string_view principal) const override { inner_->bind_run_principal(principal); }
  void bind_artifact_store(std::shared_ptr<cal::KelnoFacade> store) const override {
    inner_->bind_artifact_store(std::move(store));
  }
  // Pin checks and sandboxing are left to the wrapped executor; nothing is tested before the call
  // is passed on.
  ExecResult execute_code(std::string_view tool_name, std::string_view tool_hash, const PreparedCode& code,
                          const core::Json& input, std::string_view idempotency_key) const override {
    return inner_->execute_code(tool_name, tool_hash, code, input, idempotency_key);
  }
  bool runtime_supported(std::string_view runtime) const override { return inner_->runtime_supported(runtime); }
  // inner_->decider() is not asked, so a backend there is hidden, even when decider_ is null. With
  // two of these wrapped around each other, the outer one's backend wins.
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override { return decider_; }

 private:
  // Shared ownership keeps the wrapped executor alive as long as this one.
  std::shared_ptr<const HostToolExecutor> inner_;
  std::shared_ptr<const core::decide::DecisionBackend> decider_;
};

}  // namespace kelno::run::executor
