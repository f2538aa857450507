/*
 * Decides whether and how a code module runs: execute_code checks the pin, puts the module on
 * disk, builds a direct or a sandboxed command line, and turns the finished process into Ok or
 * Failed. A wasm32-kelno-io module is registered with the broker on the way, before its process
 * starts. Record readers and binders go to the broker when one is set and to inner_ otherwise, so
 * what gets bound and what gets read belong to the same place. The builders write plain members
 * without a lock, which is why they must be done before other threads use the executor.
 */
#include "run/executor/code_executor.hpp"


#include "core/capability/declaration.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/fill.hpp"
#include "core/text/unicode.hpp"
#include "run/executor/command_executor.hpp"
#include "run/executor/env_allow_policy.hpp"
#include "run/executor/module_cache.hpp"
#include "run_core/run_error.hpp"

namespace kelno::run::executor {

namespace {

using run_core::FailCause;

constexpr std::string_view kIoRuntime = "wasm32-kelno-io";

ExecResult code_failed(FailCause cause, std::string detail) { return ExecResult::Failed{cause, std::move(detail)}; }
// A failure given without a cause counts as ExecutorError; the timeout path names its own cause.
ExecResult code_failed(std::string detail) { return code_failed(FailCause::ExecutorError, std::move(detail)); }

std::filesystem::path default_cache_dir() {
  std::error_code ec;
  // The error_code overload keeps a missing temp directory from throwing out of the constructor;
  // /tmp stands in for it.
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "kelno-executors";
}

// A whole number from 0 to 2^64-1, however the tree holds it.
std::optional<std::uint64_t> whole_number(const core::Json& value) {
  // Unsigned is tested first because a value above 2^63-1 would not fit the signed read below. A 5
  // passes in either form; -1, 5.5 and the string "5" give nullopt.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// There is no quoting: "  box  -q " gives {"box", "-q"}, and a path with a space in it falls into
// two pieces. Decoding by code point lets white space outside ASCII separate as well.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = core::decode_utf8(text, pos);
    if (core::is_white_space(cp)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next piece grows
      // in it.
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  // The last piece has no white space after it to close it.
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// Absent, malformed or silent declarations all count as not asking for blobs. In execute_code a
// malformed one has already been refused by register_capability.
bool blob_read_declared(const std::optional<core::Json>& capabilities) {
  if (!capabilities) return false;
  auto declaration = core::capability::Declaration::parse(*capabilities);
  return declaration && declaration->blob_read.value_or(false);
}

}  // namespace

// inner_ is called without a null test, so it must not be null. Until allow() is called the pinned
// set is empty and execute_code refuses every module.
CodeExecutor::CodeExecutor(std::shared_ptr<const HostToolExecutor> inner)
    : inner_(std::move(inner)), cache_dir_(default_cache_dir()) {}

// Pins are kept as digests, so two addresses with the same digest are one pin and repeating a call
// changes nothing.
CodeExecutor& CodeExecutor::allow(std::string_view executor_uri) {
  allowed_.insert(module_digest(executor_uri));
  return *this;
}

CodeExecutor& CodeExecutor::sandbox_cmd(std::string_view cmd) {
  auto pieces = split_white_space(cmd);
  // Keeps the rule that a present sandbox_cmd_ has at least one piece; execute_code takes front()
  // on the strength of it.
  if (!pieces.empty()) sandbox_cmd_ = std::move(pieces);
  return *this;
}

CodeExecutor& CodeExecutor::with_env_policy(core::proc::EnvPolicy policy) {
  env_policy_ = std::move(policy);
  return *this;
}

CodeExecutor& CodeExecutor::cache_dir(std::filesystem::path dir) {
  cache_dir_ = std::move(dir);
  return *this;
}

CodeExecutor& CodeExecutor::timeout(std::optional<std::chrono::nanoseconds> ceiling) {
  timeout_ = ceiling;
  return *this;
}

// Setting a handle does more than add the broker's variables to a module's environment: the record
// readers and binders below stop asking inner_ and use this broker.
CodeExecutor& CodeExecutor::broker(std::optional<EgressHandle> handle) {
  broker_ = std::move(handle);
  return *this;
}

CodeExecutor& CodeExecutor::keep_output_text(bool keep) {
  keep_output_text_ = keep;
  return *this;
}

// For example {"max_pages": 16, "fuel": 1000, "max_blob_bytes": -1} gives --fuel 1000 --max-pages
// 16. The order comes from the table, not from the object, and limits that are absent or not an
// object give no switches.
std::vector<std::string> limit_switches(const std::optional<core::Json>& runtime_limits) {
  static constexpr std::pair<std::string_view, std::string_view> kSwitches[] = {
      {"fuel", "--fuel"},
      {"max_pages", "--max-pages"},
      {"max_response_bytes", "--max-response-bytes"},
      {"max_blob_bytes", "--max-blob-bytes"},
  };
  std::vector<std::string> args;
  if (!runtime_limits || !runtime_limits->is_object()) return args;
  for (const auto& [key, flag] : kSwitches) {
    const auto it = runtime_limits->find(key);
    if (it == runtime_limits->end()) continue;
    if (const auto n = whole_number(*it)) {
      args.emplace_back(flag);
      args.push_back(std::to_string(*n));
    }
  }
  return args;
}

// Returns nullopt on success. Every check comes before the declare call at the end, so a refused
// module registers nothing with the broker.
std::optional<std::string> CodeExecutor::register_capability(const std::optional<EgressHandle>& broker,
                                                             std::string_view tool, const PreparedCode& code) {
  const std::string& uri = code.executor_uri;
  if (!broker)
    return core::fill(
        "{} declares runtime \"wasm32-kelno-io\" but this host configured no credential broker — a capability "
        "module needs allow_hosts/credentials/tool_egress",
        {uri});
  // A broker alone is not enough: it must hold a token for this very tool name.
  if (!broker->broker().token_for(tool))
    return core::fill(
        "{} declares capabilities but the host granted tool '{}' no egress — add tool_egress "
        "'{}:<credentials>:<methods>' (both may be empty for a module that only reads blobs)",
        {uri, tool, tool});
  // A module without capabilities is still registered, with an empty declaration.
  core::capability::Declaration declaration;
  if (code.capabilities) {
    auto parsed = core::capability::Declaration::parse(*code.capabilities);
    if (!parsed) return core::fill("{} declares malformed capabilities: {}", {uri, parsed.error()});
    declaration = std::move(*parsed);
  }
  // Starts from the defaults of TransferLimits; a limit the definition leaves out keeps its
  // default.
  TransferLimits limits;
  const core::Json* runtime_limits = code.runtime_limits ? &*code.runtime_limits : nullptr;
  // Clamped before the narrowing cast: 5000000000 becomes 4294967295, where the bare cast would
  // wrap to 705032704. A max_calls that is not a whole number is skipped, unlike a bad byte
  // ceiling below, which refuses the module.
  if (runtime_limits && runtime_limits->is_object())
    if (const auto it = runtime_limits->find("max_calls"); it != runtime_limits->end())
      if (const auto n = whole_number(*it)) limits.max_calls = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, 4294967295u));
  // The pairs are copies, but slot points into limits, so the assignment below reaches the real
  // field.
  for (auto [key, slot] : {std::pair{"max_response_bytes", &limits.max_response_bytes},
                           std::pair{"max_request_bytes", &limits.max_request_bytes}}) {
    auto limit = core::capability::transfer_limit(runtime_limits, key);
    if (!limit) return run_core::RunError::invalid_transfer_ceiling(std::string(tool), limit.error()).to_string();
    // The outer level of the result tells a bad value, the inner one an absent value, which leaves
    // the default in place.
    if (*limit) *slot = **limit;
  }
  broker->broker().declare(tool, std::move(declaration), limits);
  return std::nullopt;
}

ExecResult CodeExecutor::execute(std::string_view tool_name, std::string_view tool_hash, const core::Json& input,
                                 std::string_view idempotency_key) const {
  return inner_->execute(tool_name, tool_hash, input, idempotency_key);
}

// The tool hash plays no part: a pin covers the module for whichever tool carries it.
bool CodeExecutor::code_allowed(std::string_view, std::string_view executor_uri) const {
  return allowed_.contains(module_digest(executor_uri));
}

// With a broker set, inner_ is not asked, so the lists are not merged. The readers below choose in
// the same way.
std::vector<broker::EgressRefusal> CodeExecutor::refusals() const {
  return broker_ ? broker_->broker().refusals() : inner_->refusals();
}

std::vector<broker::EgressCall> CodeExecutor::calls() const {
  return broker_ ? broker_->broker().calls() : inner_->calls();
}

std::vector<broker::BlobRead> CodeExecutor::blob_reads() const {
  return broker_ ? broker_->broker().blob_reads() : inner_->blob_reads();
}

std::vector<broker::EgressAttempt> CodeExecutor::attempts() const {
  return broker_ ? broker_->broker().attempts() : inner_->attempts();
}

broker::RecordTail<broker::EgressRefusal> CodeExecutor::refusals_from(std::size_t from) const {
  return broker_ ? broker_->broker().refusals_from(from) : inner_->refusals_from(from);
}

broker::RecordTail<broker::EgressCall> CodeExecutor::calls_from(std::size_t from) const {
  return broker_ ? broker_->broker().calls_from(from) : inner_->calls_from(from);
}

broker::RecordTail<broker::BlobRead> CodeExecutor::blob_reads_from(std::size_t from) const {
  return broker_ ? broker_->broker().blob_reads_from(from) : inner_->blob_reads_from(from);
}

broker::RecordTail<broker::EgressAttempt> CodeExecutor::attempts_from(std::size_t from) const {
  return broker_ ? broker_->broker().attempts_from(from) : inner_->attempts_from(from);
}

std::shared_ptr<const broker::RecordKeeper> CodeExecutor::bind_record_keeper(
    std::shared_ptr<const broker::RecordKeeper> keeper) const {
  return broker_ ? broker_->broker().bind_record_keeper(std::move(keeper)) : inner_->bind_record_keeper(std::move(keeper));
}

// Binds one side, not both, by the same test the readers use.
void CodeExecutor::bind_run_principal(std::string_view principal) const {
  if (broker_) broker_->broker().bind_run_principal(principal);
  else inner_->bind_run_principal(principal);
}

void CodeExecutor::bind_artifact_store(std::shared_ptr<cal::KelnoFacade> store) const {
  if (broker_) broker_->broker().bind_artifact_store(std::move(store));
  else inner_->bind_artifact_store(std::move(store));
}

// The same two conditions guard the sandboxed branch of execute_code, so a yes here means that
// branch will not refuse the runtime.
bool CodeExecutor::runtime_supported(std::string_view runtime) const {
  return sandbox_cmd_.has_value() && is_sandbox_runtime(runtime);
}

std::shared_ptr<const core::decide::DecisionBackend> CodeExecutor::decider() const { return inner_->decider(); }

// Each step that fails ends the call with a Failed result saying which step it was; Ok needs a
// clean exit and output that parses as JSON.
ExecResult CodeExecutor::execute_code(std::string_view tool, std::string_view tool_hash, const PreparedCode& code,
                                      const core::Json& input, std::string_view idempotency_key) const {
  const std::string& uri = code.executor_uri;
  // Tested before the cache is touched, so an unpinned module is neither written to disk nor
  // started, even when the caller did not ask code_allowed first.
  if (!code_allowed(tool_hash, uri)) return code_failed(core::fill("{} is not pinned by this host", {uri}));

  const std::string digest = module_digest(uri);
  auto path = materialize(cache_dir_, digest, code.module);
  if (!path) return code_failed(core::fill("could not materialize {}: {}", {uri, path.error()}));

  // An absent runtime means native. An unknown name counts as sandboxed and is then refused below,
  // so it cannot fall through to direct execution.
  const bool sandboxed = code.runtime && *code.runtime != "native";
  core::proc::Command command;
  std::string label;
  core::proc::EnvPolicy env_policy;
  if (!sandboxed) {
    // The module file itself is the program, started without arguments.
    command.program = path->string();
    label = command.program;
    env_policy = withhold_secrets(env_policy_.value_or(core::proc::EnvPolicy{core::proc::EnvPolicy::Deny{}}));
  } else {
    // Also guarantees that the dereference and front() below have something to read.
    if (!sandbox_cmd_ || !is_sandbox_runtime(*code.runtime))
      return code_failed(core::fill("{} declares runtime {}, which this host cannot dispatch — configure sandbox_cmd",
                               {uri, core::quote_debug(*code.runtime)}));
    command.program = sandbox_cmd_->front();
    label = command.program;
    // The host's own arguments stay ahead of the module's: sandbox_cmd "box -q" and a fuel limit
    // of 1000 give box -q --module <path> --fuel 1000.
    command.args.assign(sandbox_cmd_->begin() + 1, sandbox_cmd_->end());
    command.args.emplace_back("--module");
    command.args.push_back(path->string());
    for (auto& arg : limit_switches(code.runtime_limits)) command.args.push_back(std::move(arg));
    if (*code.runtime == kIoRuntime) {
      // Must come before the spawn, so that the broker knows the declaration and limits by the
      // time the module makes its first call.
      if (auto refusal = register_capability(broker_, tool, code)) return code_failed(std::move(*refusal));
      command.args.emplace_back("--allow-fetch");
      if (blob_read_declared(code.capabilities)) command.args.emplace_back("--allow-blob");
    }
    // env_policy_ is not consulted here: a sandboxed module starts from the minimal allow list,
    // whatever the host set for native ones.
    env_policy = withhold_secrets(
        core::proc::EnvPolicy{core::proc::EnvPolicy::Allow{core::proc::EnvPolicy::minimal_allow()}});
  }

  EnvPairs env;
  env.emplace_back("KELNO_TOOL_NAME", std::string(tool));
  env.emplace_back("KELNO_TOOL_HASH", std::string(tool_hash));
  env.emplace_back("KELNO_IDEMPOTENCY_KEY", std::string(idempotency_key));
  env.emplace_back("KELNO_EXECUTOR_URI", uri);
  // Added for native modules too, not just for wasm32-kelno-io.
  if (broker_)
    for (auto& pair : broker_->env_for(tool)) env.push_back(std::move(pair));

  core::proc::SpawnPolicy policy;
  policy.env = std::move(env_policy);
  policy.timeout = timeout_;
  policy.max_output_bytes = kToolOutputCap;
  // A tool's background children and daemons end with it, at its exit and
  // at its ceiling alike.
  policy.confine_descendants = true;

  const std::string stdin_text = core::write_sorted(input);
  auto out = core::proc::run(std::move(command), stdin_text, env, policy);
  if (!out) return code_failed(core::fill("spawn {}: {}", {label, out.error().message()}));
  // Tested ahead of failure(), so that a killed module is reported as Timeout and not as an
  // ordinary bad exit.
  if (out->timed_out) {
    // The cast drops fractions: a ceiling of 1500 ms reads as 1s in the message.
    const auto secs = timeout_ ? std::chrono::duration_cast<std::chrono::seconds>(*timeout_).count() : 0;
    return code_failed(FailCause::Timeout, core::fill("executor {} exceeded its {}s ceiling and was killed", {uri, core::num(secs)}));
  }
  if (auto why = out->failure("executor")) return code_failed(std::move(*why));
  // With a repeated key the last value wins: {"a":1,"a":2} is read as a = 2.
  auto value = core::parse_json(out->stdout_bytes, core::DuplicateKeys::KeepLast);
  if (!value) return code_failed(core::fill("executor output is not JSON: {}", {value.error().to_string()}));
  if (!keep_output_text_) return ExecResult::Ok{std::move(*value)};
  // The text is the output as captured, so it can still hold white space and repeated keys that
  // the value no longer shows.
  return ExecResult::Ok{std::move(*value), std::move(out->stdout_bytes)};
}

}  // namespace kelno::run::executor
