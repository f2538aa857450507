// The methods about the handle itself rather than its memory's grains:
// the run id of recall telemetry and the authorization epoch.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "cal/facade/kelno_facade.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_handle.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "store/kelno.hpp"

namespace kelno::py {

namespace {

constexpr std::array<std::string_view, 1> kRunIdNames = {"run_id"};

}  // namespace

// set_run_id(run_id=None): the run id copied into every later telemetry
// record; None or empty text clears it.
PyObject* kelno_set_run_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    auto bound = bind_args("set_run_id", kRunIdNames, 0, args, kwargs);
    if (!bound) return std::unexpected(bound.error());
    auto run_id = optional_text_arg((*bound)[0], "run_id");
    if (!run_id) return std::unexpected(run_id.error());
    std::optional<std::string> value = std::move(*run_id);
    if (value && value->empty()) value.reset();
    KELNO_TRY(auto handle, borrow_handle(self));
    const auto& facade = handle->facade;
    auto done = without_gil([&] {
      return facade->with_store([&](store::Kelno& store) -> core::Result<void> {
        store.run_id() = value;
        return {};
      });
    });
    if (!done) return std::unexpected(err(done.error()));
    Py_RETURN_NONE;
  });
}

// authz_epoch(): changes whenever a grant or revocation is written; hosts
// compare values for equality only.
PyObject* kelno_authz_epoch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    auto bound = bind_args("authz_epoch", std::array<std::string_view, 0>{}, 0, args, kwargs);
    if (!bound) return std::unexpected(bound.error());
    KELNO_TRY(auto handle, borrow_handle(self));
    const auto& facade = handle->facade;
    auto epoch = without_gil([&] { return facade->authz_epoch(); });
    if (!epoch) return std::unexpected(err(epoch.error()));
    PyObject* out = PyLong_FromLongLong(*epoch);
    if (out == nullptr) return python_error_set();
    return out;
  });
}

}  // namespace kelno::py
