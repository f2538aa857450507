#pragma once
// Host tools run as shell commands. The protocol a tool follows:
//   argv     /bin/sh -c <command>, the command exactly as configured; the
//            input never appears on the command line
//   stdin    the input as compact JSON text, then end of file
//   stdout   exactly one JSON value (white space around it allowed)
//   stderr   captured, used only to explain a failed exit
//   exit     0 means the standard output is the answer
//   env      the policy's environment, then KELNO_TOOL_NAME,
//            KELNO_TOOL_HASH, KELNO_IDEMPOTENCY_KEY and, when the broker
//            holds a token for the tool, KELNO_EGRESS_URL and
//            KELNO_EGRESS_TOKEN
// At most 64 MiB of each output stream is kept; the rest is read and
// dropped, so a chatty tool never blocks on a full pipe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/process/spawn.hpp"
#include "run/executor/egress_handle.hpp"
#include "run/executor/host_tool_executor.hpp"

namespace kelno::run::executor {

inline constexpr std::uint64_t kToolOutputCap = 67108864;

// The ceiling hosts give tools when they name none.
inline constexpr std::chrono::seconds kDefaultToolCeiling{300};

class CommandExecutor final : public HostToolExecutor {
 public:
  struct Config {
    std::string command;
    // A deny policy (the default: the host environment) or an allow-only
    // one (the host's tool_env). Names registered as secret are withheld at
    // every spawn, also those registered after the executor was built.
    core::proc::EnvPolicy env_policy{core::proc::EnvPolicy::Deny{}};
    std::optional<std::chrono::seconds> timeout = kDefaultToolCeiling;  // none: no ceiling
    std::optional<EgressHandle> egress;
    // Hand back the standard output's text beside its value (ExecResult::Ok::text).
    bool keep_output_text = false;
  };

  explicit CommandExecutor(Config config) : config_(std::move(config)) {}

  // The host's `executor_timeout_secs`: absent gives the default, 0 none.
  static std::optional<std::chrono::seconds> ceiling_from_secs(std::optional<std::uint64_t> secs);

  ExecResult execute(std::string_view tool_name, std::string_view tool_hash, const core::Json& input,
                     std::string_view idempotency_key) const override;
  bool code_allowed(std::string_view, std::string_view) const override { return false; }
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
  bool runtime_supported(std::string_view) const override { return false; }
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override { return nullptr; }

  const Config& config() const { return config_; }

 private:
  Config config_;
};

// The refusal of every executor that runs no code modules.
ExecResult refuse_code(const PreparedCode& code);

}  // namespace kelno::run::executor
