#pragma once
// The executor behind the code executor of a connector grain: a connector
// that is a grain has no host command, so anything that is not its code is
// refused rather than handed to some other command of the host.
#include <memory>
#include <string_view>
#include <vector>

#include "run/executor/host_tool_executor.hpp"

namespace kelno::trigger::connector {

class NoConnectorFallback final : public run::executor::HostToolExecutor {
 public:
  run::executor::ExecResult execute(std::string_view tool_name, std::string_view tool_hash, const core::Json& input,
                                    std::string_view idempotency_key) const override;
  bool code_allowed(std::string_view, std::string_view) const override { return false; }
  std::vector<run::broker::EgressRefusal> refusals() const override { return {}; }
  std::vector<run::broker::EgressCall> calls() const override { return {}; }
  std::vector<run::broker::BlobRead> blob_reads() const override { return {}; }
  void bind_run_principal(std::string_view) const override {}
  void bind_artifact_store(std::shared_ptr<cal::KelnoFacade>) const override {}
  run::executor::ExecResult execute_code(std::string_view tool_name, std::string_view tool_hash,
                                         const run::executor::PreparedCode& code, const core::Json& input,
                                         std::string_view idempotency_key) const override;
  bool runtime_supported(std::string_view) const override { return false; }
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override { return nullptr; }
};

}  // namespace kelno::trigger::connector
