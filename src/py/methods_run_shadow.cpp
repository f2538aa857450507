// run_shadow: recorded runs re-verified, or replayed under a candidate plan,
// from their journals alone; nothing is dispatched or written.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "py/run_wiring.hpp"
#include "run/runner/runner.hpp"
#include "run/shadow/report.hpp"

namespace kelno::py {
namespace {

// Compares recorded runs with themselves or with a candidate plan and returns the report as text.
// The options are parsed first, because the executor pin in them goes into the runner when it is
// built. The plan arguments then become a candidate that is either stored, named by hash, or a
// draft, carried as a JSON body. With no candidate the runs are evaluated as they stand; with one
// they are replayed under it. All argument errors are raised before the interpreter lock is
// released.
constexpr std::array<std::string_view, 4> kShadowNames = {"run_ids", "plan", "plan_body", "options"};

// The parsed options argument. The defaults, no re-execution and an untouched pin, are what a call
// without options gets.
struct ShadowOptions {
  bool reexecute = false;
  ExecutorPin pin;
};

// The snake_case key first; its camelCase alias only when the key is absent.
const core::Json* option(const core::Json& object, const char* key, const char* alias) {
  // Returns a pointer into object, so object must outlive it. A key that is present with null
  // still hides its alias: {"allow_executor": null, "allowExecutor": "x"} yields the null, which
  // option_text then treats as absent.
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  if (alias == nullptr) return nullptr;
  auto other = object.find(alias);
  return other == object.end() ? nullptr : &*other;
}

// Absent and null both give an empty optional; any other non-string is an error. The message names
// the snake_case key even when the value came in under the alias.
PyResult<std::optional<std::string>> option_text(const core::Json& object, const char* key, const char* alias) {
  const core::Json* v = option(object, key, alias);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(err_message("options." + std::string(key) + " must be a string"));
  return v->get<std::string>();
}

PyResult<ShadowOptions> shadow_options(const std::optional<std::string>& text) {
  ShadowOptions out;
  if (!text) return out;
  auto parsed = core::parse_json(*text);
  if (!parsed) return std::unexpected(err_message("options: " + parsed.error().to_string()));
  if (!parsed->is_object()) return std::unexpected(err_message("options must be a JSON object"));
  const core::Json& o = *parsed;
  // The mode is a string, so a JSON true is refused here. It has no camelCase alias.
  KELNO_TRY(auto reexecute, option_text(o, "reexecute", nullptr));
  if (reexecute) {
    // A view into reexecute, which has to stay alive while mode is used. Surrounding white space
    // is dropped but case counts: " pure " is accepted, "Pure" and an empty string are refused.
    const std::string_view mode = core::trim_white_space(*reexecute);
    if (mode == "pure") {
      out.reexecute = true;
    } else if (mode != "off") {
      return std::unexpected(
          err_message("options.reexecute takes 'pure' or 'off', not " + core::quote_debug(*reexecute)));
    }
  }
  KELNO_TRY(out.pin.allow_executor, option_text(o, "allow_executor", "allowExecutor"));
  KELNO_TRY(out.pin.executor_cache, option_text(o, "executor_cache", "executorCache"));
  KELNO_TRY(out.pin.sandbox_cmd, option_text(o, "sandbox_cmd", "sandboxCmd"));
  if (const core::Json* t = option(o, "executor_timeout_secs", "executorTimeoutSecs"); t && !t->is_null()) {
    // The second test admits a non-negative number held as a signed integer. So 30 and 0 pass,
    // while -1, 1.5 and 30.0 are refused, and the unsigned read below cannot wrap.
    if (!t->is_number_unsigned() && !(t->is_number_integer() && t->get<std::int64_t>() >= 0)) {
      return std::unexpected(err_message("options.executor_timeout_secs must be a whole number"));
    }
    out.pin.executor_timeout_secs = t->get<std::uint64_t>();
  }
  return out;
}

PyResult<std::vector<std::string>> run_id_list(PyObject* value) {
  // A str is itself a sequence, so without this test "abc" would be taken as the three run ids
  // "a", "b" and "c".
  if (PyUnicode_Check(value)) {
    return std::unexpected(
        NativeFailure{PyExc_TypeError, "argument 'run_ids': Can't extract `str` to `Vec`"});
  }
  // Gives a new reference that each later exit has to release, including the one for a bad item.
  // On null a Python exception is already set, and it is passed on as it is.
  PyObject* seq = PySequence_Fast(value, "argument 'run_ids': expected a sequence of str");
  if (seq == nullptr) return std::unexpected(err_python_exception());
  std::vector<std::string> out;
  const Py_ssize_t n = PySequence_Size(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(seq, i);
    // The text is copied out before the item's reference is dropped.
    auto text = run_id_arg(item, "run_ids");
    Py_XDECREF(item);
    if (!text) {
      Py_DECREF(seq);
      return std::unexpected(std::move(text.error()));
    }
    out.push_back(std::move(*text));
  }
  Py_DECREF(seq);
  return out;
}

}  // namespace

PyObject* kelno_run_shadow(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("run_shadow", kShadowNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::vector<std::string> run_ids, run_id_list(a[0]));
    KELNO_TRY(std::optional<std::string> plan, optional_text_arg(a[1], "plan"));
    KELNO_TRY(std::optional<std::string> plan_body, optional_text_arg(a[2], "plan_body"));
    KELNO_TRY(std::optional<std::string> options_text, optional_text_arg(a[3], "options"));
    KELNO_TRY(ShadowOptions options, shadow_options(options_text));
    run::runner::Runner runner = runner_pinned(*handle, std::nullopt, nullptr, options.pin, nullptr, nullptr, nullptr);
    std::optional<run::shadow::ShadowCandidate> candidate;
    if (plan && plan_body) return std::unexpected(err_message("give plan or plan_body, not both"));
    if (plan) {
      // The two forms of candidate: plan is the hex hash of a stored plan, plan_body is the plan
      // itself as a JSON object.
      auto hash = core::Hash::from_hex(*plan);
      if (!hash) return std::unexpected(err(hash.error()));
      candidate.emplace(run::shadow::ShadowCandidate::Stored{*hash});
    } else if (plan_body) {
      auto body = core::parse_json(*plan_body);
      if (!body) return std::unexpected(err_message("plan_body: " + body.error().to_string()));
      if (!body->is_object()) return std::unexpected(err_message("plan_body must be a JSON object"));
      candidate.emplace(run::shadow::ShadowCandidate::Draft{std::move(*body)});
    }
    // The branch without a candidate has no place to pass the flag, so the request is refused here
    // and not silently ignored.
    if (!candidate && options.reexecute) {
      return std::unexpected(err_message("options.reexecute needs a candidate: pass plan or plan_body"));
    }
    // Replays hand out journals and manifests: the caller must be able to
    // read the runner's namespace before any replay.
    auto text = without_gil([&]() -> run::runner::RunResult<std::string> {
      if (auto allowed = runner.check_run_verb(core::Verb::Read); !allowed) return std::unexpected(allowed.error());
      // shadow_eval has no error to test and its result goes straight into the report, while
      // shadow_plan_with can fail as a whole. Either way the text is rendered before the
      // interpreter lock is taken again.
      if (!candidate) return run::runner::shadow_report_json(runner.shadow_eval(run_ids));
      auto report = runner.shadow_plan_with(run_ids, *candidate, options.reexecute);
      if (!report) return std::unexpected(report.error());
      return run::shadow::shadow_plan_report_text(*report);
    });
    if (!text) return std::unexpected(err_message(text.error().to_string()));
    return py_str(*text);
  });
}

}  // namespace kelno::py
