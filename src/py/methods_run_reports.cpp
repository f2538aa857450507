// The run reports (run_verify, run_inspect, run_list) and run_fork. Each builds
// a runner that can dispatch nothing, asks it one question with the
// interpreter lock released and returns the answer as compact JSON (the
// fork: the seed checkpoint as bare hex).
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "py/run_wiring.hpp"
#include "run/runner/runner.hpp"

namespace kelno::py {
namespace {

// Answers read-only questions about runs, and seeds forks, through a short-lived runner built from
// the handle for each call. Arguments are converted first, the runner call goes through
// without_gil, and its result ends in one shared helper that either raises the run error or
// formats the value. The runner is a local of the calling function, so it outlives the unlocked
// call that uses it by reference.
constexpr std::array<std::string_view, 1> kRunIdNames = {"run_id"};
constexpr std::array<std::string_view, 1> kListNames = {"limit"};
constexpr std::array<std::string_view, 2> kOversightNames = {"run_id", "plan"};
constexpr std::array<std::string_view, 4> kForkNames = {"base_run_id", "new_run_id", "at_superstep", "plan"};

// Turns a runner result into the Python return value. On failure write is not called and the
// error's text becomes the message; on success write must return a string that py_str accepts. It
// is called after without_gil has returned, because py_str makes a Python object.
template <class T, class F>
PyResult<PyObject*> reported(run::runner::RunResult<T> result, F&& write) {
  if (!result) return std::unexpected(err_message(result.error().to_string()));
  return py_str(write(*result));
}

}  // namespace

// A read-only verb on one run id: its report as JSON text.
template <class Verb, class Write>
PyObject* run_id_report(const char* name, PyObject* self, PyObject* args, PyObject* kwargs, Verb verb, Write write) {
  return guarded([&]() -> PyResult<PyObject*> {
    // Arguments are bound before the handle is borrowed, so a wrong call is reported first even
    // when the handle cannot be borrowed either.
    KELNO_TRY(auto a, bind_args(name, kRunIdNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string run_id, run_id_arg(a[0], "run_id"));
    run::runner::Runner runner = bare_runner(*handle);
    // verb runs here without the interpreter lock and must stay clear of Python objects; write
    // runs later, inside reported.
    auto report = without_gil([&] { return verb(runner, run_id); });
    return reported(std::move(report), write);
  });
}

PyObject* kelno_run_verify(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The first lambda asks the runner, the second formats what it returned. Both take generic
  // parameters, so the report type follows from the runner method and is not named here.
  return run_id_report(
      "run_verify", self, args, kwargs, [](const auto& runner, const std::string& id) { return runner.verify(id); },
      [](const auto& r) { return run::runner::verify_report_json(r); });
}

PyObject* kelno_run_inspect(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_id_report(
      "run_inspect", self, args, kwargs, [](const auto& runner, const std::string& id) { return runner.inspect(id); },
      [](const auto& r) { return run::runner::inspect_report_json(r); });
}

PyObject* kelno_run_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    // No argument is required: a call without any lists with the default limit of 20.
    KELNO_TRY(auto a, bind_args("run_list", kListNames, 0, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    std::uint64_t limit = 20;
    if (a[0] != nullptr) {
      KELNO_TRY(limit, uint64_arg(a[0], "limit"));
    }
    run::runner::Runner runner = bare_runner(*handle);
    auto ids = without_gil([&] { return runner.recent_runs(limit); });
    return reported(std::move(ids), [](const std::vector<std::string>& list) {
      std::string out;
      core::JsonTextWriter w(out);
      // With no runs the answer is [], not an error.
      w.begin_array();
      for (const std::string& id : list) w.string(id);
      w.end_array();
      return out;
    });
  });
}

// Both filters are optional and independent of each other. Either, both or neither may be given,
// and an absent one reaches the runner as an empty optional.
PyObject* kelno_run_oversight_report(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("run_oversight_report", kOversightNames, 0, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::optional<std::string> run_id, optional_run_id_arg(a[0], "run_id"));
    KELNO_TRY(std::optional<std::string> plan_text, optional_text_arg(a[1], "plan"));
    std::optional<core::Hash> plan;
    // The plan has to become a hash before the runner is built, so malformed hex ends the call
    // without any run being looked at.
    if (plan_text) {
      auto parsed = core::Hash::from_hex(*plan_text);
      if (!parsed) return std::unexpected(err(parsed.error()));
      plan = *parsed;
    }
    run::runner::Runner runner = bare_runner(*handle);
    auto report = without_gil([&] { return runner.oversight_report(run_id, plan); });
    return reported(std::move(report), [](const auto& r) { return run::runner::oversight_report_json(r); });
  });
}

// The fork is not driven: the new run advances when it is resumed.
PyObject* kelno_run_fork(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("run_fork", kForkNames, 2, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string base_run_id, run_id_arg(a[0], "base_run_id"));
    KELNO_TRY(std::string new_run_id, run_id_arg(a[1], "new_run_id"));
    std::optional<std::uint64_t> at_superstep;
    // None counts as left out here, unlike a limit, which is only tested for a null slot. The
    // difference between absent and zero is kept: None gives an empty optional, while 0 is passed
    // on as superstep 0.
    if (a[2] != nullptr && a[2] != Py_None) {
      KELNO_TRY(at_superstep, uint64_arg(a[2], "at_superstep"));
    }
    KELNO_TRY(std::optional<std::string> plan_text, optional_text_arg(a[3], "plan"));
    std::optional<core::Hash> plan;
    if (plan_text) {
      auto parsed = core::Hash::from_hex(*plan_text);
      if (!parsed) return std::unexpected(err(parsed.error()));
      plan = *parsed;
    }
    run::runner::Runner runner = bare_runner(*handle);
    // The runner takes the superstep between the two run ids, while Python gives both ids first.
    // Both ids are plain strings, so swapping them would still compile and would fork the wrong
    // run.
    auto seed = without_gil(
        [&] { return runner.fork(base_run_id, at_superstep, new_run_id, plan, run::runner::RunOptions{}); });
    return reported(std::move(seed), [](const core::Hash& h) { return h.to_hex(); });
  });
}

}  // namespace kelno::py
