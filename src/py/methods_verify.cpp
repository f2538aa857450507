// verify: the memory's integrity, every grain's content address and derived
// columns, and the audit chain.
#include <array>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/governance/verify.hpp"

namespace kelno::py {

// Arguments and handle are resolved with the interpreter lock held, and the answer is a JSON text
// with its keys in alphabetical order.
PyObject* kelno_verify(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("verify", kNoNames, 0, args, kwargs));
    (void)a;
    const cal::KelnoFacade& facade = *handle->facade;
    // The whole scan runs with the interpreter lock released, because with_store waits for the
    // store mutex and no thread may do that while holding the lock. Read on "*" is checked first,
    // so a refused caller learns nothing about the memory.
    auto report = without_gil([&]() -> core::Result<store::VerifyReport> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, "*"));
      return facade.with_store([](store::Kelno& s) { return store::verify(s); });
    });
    if (!report) return std::unexpected(err(report.error()));
    // The scan itself succeeded but found damage. That raises too, so a returned text means a
    // sound memory.
    if (!report->sound()) {
      return std::unexpected(err(core::KelnoError::storage(report->failure_text())));
    }
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_object();
    writer.key("audit_records").unsigned_integer(report->audit_records);
    writer.key("grains").unsigned_integer(report->grains);
    writer.key("integrity").string(report->integrity);
    writer.end_object();
    return py_str(out);
  });
}

}  // namespace kelno::py
