#pragma once
// Runs content-addressed code modules on the host: a module is refused
// unless the host pinned its address, materialized once into a private
// on-disk cache named by its digest, then run directly (native) or by the
// host's sandbox program (wasm32-kelno, wasm32-kelno-io). Plain tools and,
// without a broker, the broker's record readers go to `inner`.
//
// Sandbox command line, one argument each:
//   <sandbox_cmd...> --module <path> [--fuel N] [--max-pages N]
//   [--max-response-bytes N] [--max-blob-bytes N] [--allow-fetch [--allow-blob]]
// the last two for wasm32-kelno-io modules only.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/spawn.hpp"
#include "run/executor/egress_handle.hpp"
#include "run/executor/host_tool_executor.hpp"

namespace kelno::run::executor {

class CodeExecutor final : public HostToolExecutor {
 public:
  explicit CodeExecutor(std::shared_ptr<const HostToolExecutor> inner);

  // Builders, chained on the executor before it is shared read-only.
  // Adds the module digest of an executor address to the pinned set.
  CodeExecutor& allow(std::string_view executor_uri);
  // Splits at runs of Unicode white space; a blank text changes nothing.
  CodeExecutor& sandbox_cmd(std::string_view cmd);
  // The environment of native modules (absent: host environment minus the
  // registered secrets).
  CodeExecutor& with_env_policy(core::proc::EnvPolicy policy);
  CodeExecutor& cache_dir(std::filesystem::path dir);
  // Absent: no ceiling. 300 seconds unless a host says otherwise.
  CodeExecutor& timeout(std::optional<std::chrono::nanoseconds> ceiling);
  CodeExecutor& broker(std::optional<EgressHandle> handle);
  // Hand back a module's standard output text beside its value
  // (ExecResult::Ok::text).
  CodeExecutor& keep_output_text(bool keep);

  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  const std::optional<std::vector<std::string>>& sandbox_command() const { return sandbox_cmd_; }
  const std::set<std::string>& allowed() const { return allowed_; }

  // Registers a wasm32-kelno-io module's declaration and transfer limits
  // with the broker; the refusal text when it cannot.
  static std::optional<std::string> register_capability(const std::optional<EgressHandle>& broker,
                                                        std::string_view tool, const PreparedCode& code);

  ExecResult execute(std::string_view tool_name, std::string_view tool_hash, const core::Json& input,
                     std::string_view idempotency_key) const override;
  bool code_allowed(std::string_view tool_hash, std::string_view executor_uri) const override;
  std::vector<broker::EgressRefusal> refusals() const override;
  std::vector<broker::EgressCall> calls() const override;
  std::vector<broker::BlobRead> blob_reads() const override;
  std::vector<broker::EgressAttempt> attempts() const override;
  broker::RecordTail<broker::EgressRefusal> refusals_from(std::size_t from) const override;
  broker::RecordTail<broker::EgressCall> calls_from(std::size_t from) const override;
  broker::RecordTail<broker::BlobRead> blob_reads_from(std::size_t from) const override;
  broker::RecordTail<broker::EgressAttempt> attempts_from(std::size_t from) const override;
  std::shared_ptr<const broker::RecordKeeper> bind_record_keeper(
      std::shared_ptr<const broker::RecordKeeper> keeper) const override;
  void bind_run_principal(std::string_view principal) const override;
  void bind_artifact_store(std::shared_ptr<cal::KelnoFacade> store) const override;
  ExecResult execute_code(std::string_view tool_name, std::string_view tool_hash, const PreparedCode& code,
                          const core::Json& input, std::string_view idempotency_key) const override;
  bool runtime_supported(std::string_view runtime) const override;
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override;

 private:
  std::shared_ptr<const HostToolExecutor> inner_;
  std::optional<core::proc::EnvPolicy> env_policy_;
  std::filesystem::path cache_dir_;
  std::optional<std::vector<std::string>> sandbox_cmd_;
  std::optional<std::chrono::nanoseconds> timeout_ = std::chrono::seconds(300);
  std::set<std::string> allowed_;
  std::optional<EgressHandle> broker_;
  bool keep_output_text_ = false;
};

// The sandbox switches a definition's runtime_limits give, in their fixed
// order; values that are not whole numbers from 0 up are skipped.
std::vector<std::string> limit_switches(const std::optional<core::Json>& runtime_limits);

}  // namespace kelno::run::executor
