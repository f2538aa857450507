// run_start and run_resume: a governed run driven on the calling thread with
// the interpreter lock released, its session returned as JSON.
#include <array>
#include <optional>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_events.hpp"
#include "py/py_values.hpp"
#include "py/run_wiring.hpp"
#include "run/runner/runner.hpp"
#include "run/stream/run_event.hpp"

namespace kelno::py {
namespace {

// Turns Python calls into calls on a Runner and gives the outcome back as JSON text. run_start and
// run_resume gather the host options, let build_runner wire a full runner from them, and drive the
// session; respond, input, pause and cancel take no host options and use bare_runner. Each call
// makes its own Runner, so only the handle and the run_id link one call to the next. Arguments are
// converted and JSON is parsed before a runner is made, so malformed input stops a call early.
constexpr std::array<std::string_view, 26> kStartNames = {
    "workflow",      "run_id",           "input_json",        "tool_cmd",
    "max_tokens",    "max_usd_micros",   "max_wall_ms",       "ask_ttl_sec",
    "model",         "base_url",         "key_env",           "llm_max_tokens",
    "allow_executor", "executor_cache",  "sandbox_cmd",       "executor_timeout_secs",
    "tool_env",      "on_event",         "credentials",       "allow_hosts",
    "tool_egress",   "credential_ttl_secs", "resolver_env",   "max_effects_per_attempt",
    "llm_tool_result_chars", "llm_context_tokens"};

// Without the workflow, the input, the budgets and the other run limits, the slots are numbered
// differently: tool_cmd is slot 3 for run_start and slot 1 here. A new shared option has to be
// added to both arrays, to Slots and to both index lists.
constexpr std::array<std::string_view, 17> kResumeNames = {
    "run_id",         "tool_cmd",      "model",        "base_url",           "key_env",
    "llm_max_tokens", "allow_executor", "executor_cache", "sandbox_cmd",     "executor_timeout_secs",
    "tool_env",       "on_event",      "credentials",  "allow_hosts",        "tool_egress",
    "credential_ttl_secs", "resolver_env"};

// An argument left out and an explicit None both give an empty optional, so 0 stays distinct from
// no value given. A failed conversion returns its error through KELNO_TRY.
PyResult<std::optional<std::uint64_t>> opt_u64(PyObject* value, std::string_view name) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  KELNO_TRY(std::uint64_t v, uint64_arg(value, name));
  return v;
}

// opt_u64 deals with missing values and conversion errors first; this adds only the narrower
// range.
PyResult<std::optional<std::uint32_t>> opt_u32(PyObject* value, std::string_view name) {
  KELNO_TRY(auto v, opt_u64(value, name));
  if (!v) return std::nullopt;
  // Tested before the cast, which would wrap: 4294967295 passes, while 4294967296 raises
  // OverflowError instead of turning into 0.
  if (*v > UINT32_MAX) {
    return std::unexpected(NativeFailure{PyExc_OverflowError, "argument '" + std::string(name) +
                                                                  "': out of range integral type conversion attempted"});
  }
  return static_cast<std::uint32_t>(*v);
}

PyResult<std::optional<std::int64_t>> opt_i64(PyObject* value, std::string_view name) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  KELNO_TRY(std::int64_t v, int64_arg(value, name));
  return v;
}

// The host options run_start and run_resume share, from the bound argument
// slots starting at `tool_cmd`, in the shared order.
struct HostOptions {
  std::optional<std::string> tool_cmd, model, base_url, key_env;
  std::optional<std::uint32_t> llm_max_tokens;
  ExecutorPin exec;
  EgressPin egress;
  // Borrowed from the call's arguments, with no reference taken here, so it may be used only while
  // that call lasts. Null means no callback.
  PyObject* on_event = nullptr;
};

// Borrowed pointers, null for an argument left out. Both callers fill it by position and every
// field has the same type, so the compiler cannot notice two swapped entries; the field order must
// match the index lists.
struct Slots {
  PyObject* tool_cmd;
  PyObject* model;
  PyObject* base_url;
  PyObject* key_env;
  PyObject* llm_max_tokens;
  PyObject* allow_executor;
  PyObject* executor_cache;
  PyObject* sandbox_cmd;
  PyObject* executor_timeout_secs;
  PyObject* tool_env;
  PyObject* on_event;
  PyObject* credentials;
  PyObject* allow_hosts;
  PyObject* tool_egress;
  PyObject* credential_ttl_secs;
  PyObject* resolver_env;
};

// Converts the fields in order and stops at the first bad one, so of two wrong arguments only the
// earlier is reported. It reads Python objects and so needs the interpreter lock.
PyResult<HostOptions> host_options(const Slots& s) {
  HostOptions o;
  KELNO_TRY(o.tool_cmd, optional_text_arg(s.tool_cmd, "tool_cmd"));
  KELNO_TRY(o.model, optional_text_arg(s.model, "model"));
  KELNO_TRY(o.base_url, optional_text_arg(s.base_url, "base_url"));
  KELNO_TRY(o.key_env, optional_text_arg(s.key_env, "key_env"));
  KELNO_TRY(o.llm_max_tokens, opt_u32(s.llm_max_tokens, "llm_max_tokens"));
  KELNO_TRY(o.exec.allow_executor, optional_text_arg(s.allow_executor, "allow_executor"));
  KELNO_TRY(o.exec.executor_cache, optional_text_arg(s.executor_cache, "executor_cache"));
  KELNO_TRY(o.exec.sandbox_cmd, optional_text_arg(s.sandbox_cmd, "sandbox_cmd"));
  KELNO_TRY(o.exec.executor_timeout_secs, opt_u64(s.executor_timeout_secs, "executor_timeout_secs"));
  KELNO_TRY(o.exec.tool_env, optional_text_arg(s.tool_env, "tool_env"));
  // None is folded into null here, so build_runner has a single test for no callback.
  if (s.on_event != nullptr && s.on_event != Py_None) o.on_event = s.on_event;
  KELNO_TRY(o.egress.credentials, optional_text_arg(s.credentials, "credentials"));
  KELNO_TRY(o.egress.allow_hosts, optional_text_arg(s.allow_hosts, "allow_hosts"));
  KELNO_TRY(o.egress.tool_egress, optional_text_arg(s.tool_egress, "tool_egress"));
  KELNO_TRY(o.egress.credential_ttl_secs, opt_u64(s.credential_ttl_secs, "credential_ttl_secs"));
  KELNO_TRY(o.egress.resolver_env, optional_text_arg(s.resolver_env, "resolver_env"));
  return o;
}

// The model client, the broker, the decision chain and the observer, in
// that order; the first error stops the call.
PyResult<run::runner::Runner> build_runner(const KelnoHandle& handle, const HostOptions& o) {
  // The lambda below returns nothing and reports through these two. Each failing step sets failure
  // and returns at once, and only the last step sets runner, so exactly one of them holds a value
  // afterwards.
  std::optional<Failure> failure;
  std::optional<run::runner::Runner> runner;
  std::shared_ptr<run::stream::RunObserver> observer;
  // Made first, while the interpreter lock is still held, because it is given a Python object.
  // Without a callback the pointer stays null and is passed on that way.
  if (o.on_event != nullptr) observer = std::make_shared<PyEvents>(o.on_event);
  without_gil([&] {
    auto model = resolve_toolcall_llm(o.model, o.base_url, o.key_env);
    if (!model) {
      failure = std::move(model.error());
      return;
    }
    auto egress = egress_handle(handle, o.egress);
    if (!egress) {
      failure = std::move(egress.error());
      return;
    }
    auto decider = run_decider(handle);
    if (!decider) {
      failure = std::move(decider.error());
      return;
    }
    runner.emplace(runner_pinned(handle, o.tool_cmd, std::move(*model), o.exec, std::move(*egress), observer,
                                 std::move(*decider)));
  });
  if (failure) return std::unexpected(std::move(*failure));
  // No failure means the emplace above has run, so runner holds a value here.
  return std::move(*runner);
}

// The common end of run_start and run_resume, called with the interpreter lock held because it
// makes a Python string. Only an error result raises; a session that came back is reported as JSON
// whatever state it is in.
PyResult<PyObject*> session_result(run::runner::RunResult<run::runner::RunSession> session) {
  if (!session) return std::unexpected(err_message(session.error().to_string()));
  return py_str(run::runner::run_session_json(*session));
}

}  // namespace

PyObject* kelno_run_start(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    // Arguments are bound before the handle is borrowed, so a call with wrong arguments is
    // reported as such even when the handle could not be borrowed.
    KELNO_TRY(auto a, bind_args("run_start", kStartNames, 2, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string workflow, text_arg(a[0], "workflow"));
    KELNO_TRY(std::string run_id, run_id_arg(a[1], "run_id"));
    KELNO_TRY(std::optional<std::string> input_json, optional_text_arg(a[2], "input_json"));
    run::runner::RunOptions options;
    KELNO_TRY(options.budgets.max_tokens, opt_u64(a[4], "max_tokens"));
    KELNO_TRY(options.budgets.max_usd_micros, opt_u64(a[5], "max_usd_micros"));
    KELNO_TRY(options.budgets.max_wall_ms, opt_u64(a[6], "max_wall_ms"));
    KELNO_TRY(options.ask_ttl_sec, opt_i64(a[7], "ask_ttl_sec"));
    KELNO_TRY(options.max_effects_per_attempt, opt_u32(a[23], "max_effects_per_attempt"));
    KELNO_TRY(options.llm_tool_result_chars, opt_u64(a[24], "llm_tool_result_chars"));
    KELNO_TRY(options.llm_context_tokens, opt_u64(a[25], "llm_context_tokens"));
    // The budgets and ask_ttl_sec take slots 4 to 7, so the list jumps from a[3], tool_cmd, to
    // a[8], model, and then runs on to a[22], resolver_env. Slots 23 to 25 are run limits and were
    // put into options above.
    KELNO_TRY(HostOptions host, host_options({a[3], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15], a[16],
                                              a[17], a[18], a[19], a[20], a[21], a[22]}));
    // Converted with the host options but needed in the run options. build_runner does not pass it
    // on, so without this copy the caller's limit would be silently lost.
    options.llm_max_tokens = host.llm_max_tokens;
    // The same fixed value in run_resume; no Python argument sets it.
    options.pool_workers = 4;

    // A run without input_json gets an empty object. Given text replaces it with whatever JSON
    // value it parses to, so [1] passes on an array; nothing here demands an object.
    core::Json input = core::Json::object();
    if (input_json) {
      auto parsed = core::parse_json(*input_json);
      if (!parsed) return std::unexpected(err_message("input_json: " + parsed.error().to_string()));
      input = std::move(*parsed);
    }
    // workflow is the hex text of a hash, not a free name; text that does not parse as one is
    // refused before any model client or egress is set up.
    auto plan = core::Hash::from_hex(workflow);
    if (!plan) return std::unexpected(err(plan.error()));
    KELNO_TRY(run::runner::Runner runner, build_runner(*handle, host));
    // The lambda uses the locals by reference, which holds because without_gil has run it by the
    // time it returns. input is moved away and must not be read afterwards.
    auto session = without_gil([&] { return runner.start(*plan, run_id, std::move(input), options); });
    return session_result(std::move(session));
  });
}

// Takes no budgets, ask_ttl_sec or other run limits, so apart from the two fields set below the
// options keep their RunOptions defaults.
PyObject* kelno_run_resume(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("run_resume", kResumeNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string run_id, run_id_arg(a[0], "run_id"));
    // Here the shared options are contiguous, slots 1 to 16, right after run_id.
    KELNO_TRY(HostOptions host, host_options({a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                                              a[12], a[13], a[14], a[15], a[16]}));
    run::runner::RunOptions options;
    options.llm_max_tokens = host.llm_max_tokens;
    options.pool_workers = 4;
    KELNO_TRY(run::runner::Runner runner, build_runner(*handle, host));
    auto session = without_gil([&]() -> run::runner::RunResult<run::runner::RunSession> {
      // Tested on the finished runner just before resuming. A refusal has the same error type as a
      // failed resume, so both leave through session_result.
      if (auto allowed = runner.check_run_verb(core::Verb::RunExecute); !allowed)
        return std::unexpected(allowed.error());
      return runner.resume_run(run_id, options, true);
    });
    return session_result(std::move(session));
  });
}

}  // namespace kelno::py

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 5> kRespondNames = {"run_id", "tool_call_id", "result_json", "responder",
                                                           "is_error"};
constexpr std::array<std::string_view, 2> kInputNames = {"run_id", "message"};
// Serves run_cancel too, which takes the same two arguments.
constexpr std::array<std::string_view, 2> kPauseNames = {"run_id", "because"};

// Only a reason left out takes the fallback. An explicit None goes to text_arg as a value, and an
// empty string is not replaced by the fallback.
PyResult<std::string> because_arg(PyObject* value, std::string_view fallback) {
  if (value == nullptr) return std::string(fallback);
  return text_arg(value, "because");
}

}  // namespace

// Hands the runner a result for one tool call of a run. The responder is named by the caller, and
// is_error is false unless given.
PyObject* kelno_run_respond(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("run_respond", kRespondNames, 4, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string run_id, run_id_arg(a[0], "run_id"));
    KELNO_TRY(std::string tool_call_id, text_arg(a[1], "tool_call_id"));
    KELNO_TRY(std::string result_json, text_arg(a[2], "result_json"));
    KELNO_TRY(std::string responder, text_arg(a[3], "responder"));
    KELNO_TRY(bool is_error, bool_arg(a[4], "is_error", false));
    // The runner gets the parsed value, not the text, so the result must be valid JSON: a bare
    // word such as done is refused, while the same word in JSON quotes passes. The prefix tells
    // the caller which argument failed.
    auto answer = core::parse_json(result_json);
    if (!answer) return std::unexpected(err_message("result_json: " + answer.error().to_string()));
    run::runner::Runner runner = bare_runner(*handle);
    auto done = without_gil([&] { return runner.respond(run_id, tool_call_id, std::move(*answer), is_error, responder); });
    if (!done) return std::unexpected(err_message(done.error().to_string()));
    // The reply repeats the two ids the caller gave; from the runner it takes only the fact that
    // the call succeeded.
    return py_str(core::write_sorted(core::Json{{"responded", tool_call_id}, {"run_id", run_id}}));
  });
}

// The sender is the handle's actor and not an argument, unlike run_respond.
PyObject* kelno_run_input(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("run_input", kInputNames, 2, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string run_id, run_id_arg(a[0], "run_id"));
    KELNO_TRY(std::string message, text_arg(a[1], "message"));
    run::runner::Runner runner = bare_runner(*handle);
    // Input for an id no run has yet is kept for a run started later under
    // it, so the receipt says whether the run exists.
    auto receipt = without_gil([&] { return runner.input(run_id, message, handle->actor); });
    if (!receipt) return std::unexpected(err_message(receipt.error().to_string()));
    // queued holds the run_id, not the message. Only started comes from the receipt.
    return py_str(
        core::write_sorted(core::Json{{"by", handle->actor}, {"queued", run_id}, {"started", receipt->started}}));
  });
}

// The handle's actor is passed as the one who pauses, and a reason left out becomes "paused". The
// returned JSON is built from the runner's receipt.
PyObject* kelno_run_pause(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("run_pause", kPauseNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string run_id, run_id_arg(a[0], "run_id"));
    KELNO_TRY(std::string because, because_arg(a[1], "paused"));
    run::runner::Runner runner = bare_runner(*handle);
    auto receipt = without_gil([&] { return runner.pause(run_id, handle->actor, because); });
    if (!receipt) return std::unexpected(err_message(receipt.error().to_string()));
    return py_str(run::runner::pause_receipt_json(*receipt));
  });
}

// Follows the same steps as run_pause but calls cancel, falls back to "canceled" and writes the
// cancel receipt.
PyObject* kelno_run_cancel(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("run_cancel", kPauseNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string run_id, run_id_arg(a[0], "run_id"));
    KELNO_TRY(std::string because, because_arg(a[1], "canceled"));
    run::runner::Runner runner = bare_runner(*handle);
    auto receipt = without_gil([&] { return runner.cancel(run_id, handle->actor, because); });
    if (!receipt) return std::unexpected(err_message(receipt.error().to_string()));
    return py_str(run::runner::cancel_receipt_json(*receipt));
  });
}

}  // namespace kelno::py
