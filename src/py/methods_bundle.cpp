// Kelno.bundle and Kelno.import_bundle: replication files in and out. Both
// need admin over every namespace, checked with the interpreter lock
// released; the store operation then runs whole on the locked store.
#include <array>
#include <string>
#include <string_view>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/edges/bundle_export.hpp"
#include "store/edges/bundle_import.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 2> kBundleNames = {"path", "since"};
constexpr std::array<std::string_view, 1> kImportNames = {"path"};
constexpr std::string_view kEveryNamespace = "*";

}  // namespace

PyObject* kelno_bundle(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("bundle", kBundleNames, 1, args, kwargs));
    KELNO_TRY(std::string path, text_arg(a[0], "path"));
    std::int64_t since = 0;
    if (a[1] != nullptr) {
      KELNO_TRY(since, int64_arg(a[1], "since"));
    }
    const cal::KelnoFacade& facade = *handle->facade;
    auto written = without_gil([&]() -> core::Result<store::BundleWritten> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Admin, kEveryNamespace));
      return facade.with_store([&](store::Kelno& s) { return store::bundle_since(s, since, path); });
    });
    if (!written) return std::unexpected(err(written.error()));
    return py_int(written->cursor);
  });
}

PyObject* kelno_import_bundle(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("import_bundle", kImportNames, 1, args, kwargs));
    KELNO_TRY(std::string path, text_arg(a[0], "path"));
    const cal::KelnoFacade& facade = *handle->facade;
    auto report = without_gil([&]() -> core::Result<store::BundleImportReport> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Admin, kEveryNamespace));
      return facade.with_store([&](store::Kelno& s) { return store::import_bundle_until(s, path); });
    });
    if (!report) return std::unexpected(err(report.error()));
    // Saved queries and templates it wrote are seen by this handle at once.
    if (report->meta_written > 0) facade.refresh_registries();
    return py_int(static_cast<std::int64_t>(report->applied));
  });
}

}  // namespace kelno::py
