// stats and open_warnings.
#include <array>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/kelno.hpp"

namespace kelno::py {

PyObject* kelno_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    // An empty name list with a required count of 0 means the method takes no arguments. The bound
    // list is dropped because only a failure matters.
    KELNO_TRY_VOID(bind_args("stats", std::array<std::string_view, 0>{}, 0, args, kwargs));
    const cal::KelnoFacade& facade = *handle->facade;
    auto stats = without_gil([&] { return facade.cal_stats(); });
    if (!stats) return std::unexpected(err(stats.error()));
    // Written with sorted keys, so the text does not depend on the order in which the stats were
    // filled in.
    return py_str(core::write_sorted(*stats));
  });
}

// No right is checked: the warnings describe the open, not the content.
PyObject* kelno_open_warnings(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY_VOID(bind_args("open_warnings", std::array<std::string_view, 0>{}, 0, args, kwargs));
    const cal::KelnoFacade& facade = *handle->facade;
    auto warnings = without_gil([&] {
      // The declared return type holds the vector by value, so the list built below does not refer
      // to store data after with_store has returned.
      return facade.with_store([](store::Kelno& s) -> core::Result<std::vector<std::string>> {
        return s.open_warnings();
      });
    });
    if (!warnings) return std::unexpected(err(warnings.error()));
    // Started as an explicit array so that an open with no warnings gives [] and not null.
    core::Json list = core::Json::array();
    for (const std::string& w : *warnings) list.push_back(w);
    return py_str(core::write_sorted(list));
  });
}

}  // namespace kelno::py
