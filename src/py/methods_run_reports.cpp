// The read-only run reports: run_verify, run_inspect, run_list. Each builds
// a runner that can dispatch nothing, asks it one question with the
// interpreter lock released and returns the answer as compact JSON.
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

constexpr std::array<std::string_view, 1> kRunIdNames = {"run_id"};
constexpr std::array<std::string_view, 1> kListNames = {"limit"};

run::runner::Runner report_runner(const KelnoHandle& handle) {
  return runner_pinned(handle, std::nullopt, nullptr, ExecutorPin{}, nullptr, nullptr, nullptr);
}

template <class T, class F>
PyResult<PyObject*> reported(run::runner::RunResult<T> result, F&& write) {
  if (!result) return std::unexpected(err_message(result.error().to_string()));
  return py_str(write(*result));
}

}  // namespace

PyObject* kelno_run_verify(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("run_verify", kRunIdNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string run_id, text_arg(a[0], "run_id"));
    run::runner::Runner runner = report_runner(*handle);
    auto report = without_gil([&] { return runner.verify(run_id); });
    return reported(std::move(report), [](const auto& r) { return run::runner::verify_report_json(r); });
  });
}

PyObject* kelno_run_inspect(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("run_inspect", kRunIdNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string run_id, text_arg(a[0], "run_id"));
    run::runner::Runner runner = report_runner(*handle);
    auto report = without_gil([&] { return runner.inspect(run_id); });
    return reported(std::move(report), [](const auto& r) { return run::runner::inspect_report_json(r); });
  });
}

PyObject* kelno_run_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("run_list", kListNames, 0, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    std::uint64_t limit = 20;
    if (a[0] != nullptr) {
      KELNO_TRY(limit, uint64_arg(a[0], "limit"));
    }
    run::runner::Runner runner = report_runner(*handle);
    auto ids = without_gil([&] { return runner.recent_runs(limit); });
    return reported(std::move(ids), [](const std::vector<std::string>& list) {
      std::string out;
      core::JsonTextWriter w(out);
      w.begin_array();
      for (const std::string& id : list) w.string(id);
      w.end_array();
      return out;
    });
  });
}

}  // namespace kelno::py
