/*
 * Runs a configured shell command per tool call, with the input on its standard input, and judges
 * the outcome in a fixed order: spawn error, timeout, failed exit, then JSON parsing. Egress
 * records and bindings go to the broker in config_.egress; without one the readers give empty
 * results and the binders do nothing. Code modules are refused. config_ is not changed after
 * construction, so calls share no changing state here beyond that broker.
 */
#include "run/executor/command_executor.hpp"


#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/fill.hpp"
#include "run/executor/env_allow_policy.hpp"

namespace kelno::run::executor {

namespace {

using run_core::FailCause;

ExecResult command_failed(FailCause cause, std::string detail) { return ExecResult::Failed{cause, std::move(detail)}; }

}  // namespace

// The refusal is an ordinary Failed result that names the module's address, so callers handle it
// like any other tool failure.
ExecResult refuse_code(const PreparedCode& code) {
  return command_failed(FailCause::ExecutorError,
                core::fill("this host does not run code-carrying tools, so {} was not executed", {code.executor_uri}));
}

// Absent gives 300 s, 0 gives no ceiling, 20 gives 20 s, and anything above the cap becomes
// 3153600000 s. That cap is about 3.15e18 ns, below the signed 64-bit limit of about 9.22e18.
std::optional<std::chrono::seconds> CommandExecutor::ceiling_from_secs(std::optional<std::uint64_t> secs) {
  if (!secs) return kDefaultToolCeiling;
  if (*secs == 0) return std::nullopt;
  // Far beyond any real ceiling; keeps the nanosecond deadline from overflowing.
  constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;
  // The minimum is taken before the cast, so a huge unsigned value cannot turn negative.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*secs, kMaxSecs)));
}

ExecResult CommandExecutor::execute(std::string_view tool_name, std::string_view tool_hash, const core::Json& input,
                                    std::string_view idempotency_key) const {
  core::proc::SpawnPolicy policy;
  // Computed anew on every call, which is how secrets registered after construction are withheld
  // too.
  policy.env = withhold_secrets(config_.env_policy);
  // With no ceiling configured, the policy's own timeout default stays as it is.
  if (config_.timeout) policy.timeout = *config_.timeout;
  policy.max_output_bytes = kToolOutputCap;
  policy.inherit_stderr = false;
  // A tool's background children and daemons end with it, at its exit and
  // at its ceiling alike.
  policy.confine_descendants = true;

  EnvPairs env;
  env.emplace_back("KELNO_TOOL_NAME", std::string(tool_name));
  env.emplace_back("KELNO_TOOL_HASH", std::string(tool_hash));
  env.emplace_back("KELNO_IDEMPOTENCY_KEY", std::string(idempotency_key));
  // Looked up by tool name, so tools sharing this executor can receive different broker variables.
  if (config_.egress)
    for (auto& pair : config_.egress->env_for(tool_name)) env.push_back(std::move(pair));

  const std::string stdin_text = core::write_sorted(input);
  // The shell parses the configured command, while the input travels through the pipe; quotes or
  // dollar signs in it are not expanded.
  auto out = core::proc::run(core::proc::Command{"/bin/sh", {"-c", config_.command}}, stdin_text, env, policy);
  if (!out) return command_failed(FailCause::ExecutorError, core::fill("spawn '{}': {}", {config_.command, out.error().message()}));
  // Comes before the exit check, so a kill at the ceiling keeps its Timeout cause.
  if (out->timed_out)
    return command_failed(FailCause::Timeout, core::fill("tool command exceeded its {}s ceiling and was killed",
                                                 {core::num(config_.timeout ? config_.timeout->count() : 0)}));
  if (auto why = out->failure("tool command")) return command_failed(FailCause::ExecutorError, std::move(*why));
  auto value = core::parse_json(out->stdout_bytes, core::DuplicateKeys::KeepLast);
  if (!value)
    return command_failed(FailCause::ExecutorError,
                  core::fill(out->stdout_truncated ? "tool output exceeded the capture cap and is not JSON: {}"
                                                   : "tool output is not JSON: {}",
                             {value.error().to_string()}));
  if (!config_.keep_output_text) return ExecResult::Ok{std::move(*value)};
  // The parsed value holds the last of any repeated keys; the text beside it is the captured
  // output unchanged.
  return ExecResult::Ok{std::move(*value), std::move(out->stdout_bytes)};
}

// An empty list can mean either no refusals or no broker; the result does not tell them apart. The
// same goes for the other readers.
std::vector<broker::EgressRefusal> CommandExecutor::refusals() const {
  return config_.egress ? config_.egress->broker().refusals() : std::vector<broker::EgressRefusal>{};
}

std::vector<broker::EgressCall> CommandExecutor::calls() const {
  return config_.egress ? config_.egress->broker().calls() : std::vector<broker::EgressCall>{};
}

std::vector<broker::BlobRead> CommandExecutor::blob_reads() const {
  return config_.egress ? config_.egress->broker().blob_reads() : std::vector<broker::BlobRead>{};
}

std::vector<broker::EgressAttempt> CommandExecutor::attempts() const {
  return config_.egress ? config_.egress->broker().attempts() : std::vector<broker::EgressAttempt>{};
}

// Without a broker, from is ignored and a default-constructed tail comes back.
broker::RecordTail<broker::EgressRefusal> CommandExecutor::refusals_from(std::size_t from) const {
  return config_.egress ? config_.egress->broker().refusals_from(from) : broker::RecordTail<broker::EgressRefusal>{};
}

broker::RecordTail<broker::EgressCall> CommandExecutor::calls_from(std::size_t from) const {
  return config_.egress ? config_.egress->broker().calls_from(from) : broker::RecordTail<broker::EgressCall>{};
}

broker::RecordTail<broker::BlobRead> CommandExecutor::blob_reads_from(std::size_t from) const {
  return config_.egress ? config_.egress->broker().blob_reads_from(from) : broker::RecordTail<broker::BlobRead>{};
}

broker::RecordTail<broker::EgressAttempt> CommandExecutor::attempts_from(std::size_t from) const {
  return config_.egress ? config_.egress->broker().attempts_from(from) : broker::RecordTail<broker::EgressAttempt>{};
}

// Without a broker the keeper is dropped and the result is null, which callers must expect.
std::shared_ptr<const broker::RecordKeeper> CommandExecutor::bind_record_keeper(
    std::shared_ptr<const broker::RecordKeeper> keeper) const {
  return config_.egress ? config_.egress->broker().bind_record_keeper(std::move(keeper)) : nullptr;
}

void CommandExecutor::bind_run_principal(std::string_view principal) const {
  if (config_.egress) config_.egress->broker().bind_run_principal(principal);
}

void CommandExecutor::bind_artifact_store(std::shared_ptr<cal::KelnoFacade> store) const {
  if (config_.egress) config_.egress->broker().bind_artifact_store(std::move(store));
}

// Agrees with code_allowed and runtime_supported, which both answer false; a caller that skips
// those questions still gets a refusal.
ExecResult CommandExecutor::execute_code(std::string_view, std::string_view, const PreparedCode& code,
                                         const core::Json&, std::string_view) const {
  return refuse_code(code);
}

}  // namespace kelno::run::executor
