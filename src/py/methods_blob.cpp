// put_blob / get_blob: the memory's content-addressed blob store. Blobs
// belong to no namespace, so the rights are checked on "*"; bytes cross the
// boundary as bytes in both directions.
#include <array>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "py/args.hpp"
#include "py/blob_bytes.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/blob/blob_store.hpp"
#include "store/kelno.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 1> kPutNames = {"data"};
constexpr std::array<std::string_view, 1> kGetNames = {"uri"};

}  // namespace

PyObject* kelno_put_blob(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("put_blob", kPutNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    // Copied before the interpreter lock goes: the host may change a
    // bytearray as soon as the call returns.
    KELNO_TRY(const store::Bytes data, blob_bytes_arg(a[0], "data"));
    const cal::KelnoFacade& facade = *handle->facade;
    auto uri = without_gil([&]() -> core::Result<std::string> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Write, "*"));
      return facade.with_store([&](store::Kelno& s) { return store::put_blob(s, data); });
    });
    if (!uri) return std::unexpected(err(uri.error()));
    return py_str(*uri);
  });
}

PyObject* kelno_get_blob(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("get_blob", kGetNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(const std::string uri, text_arg(a[0], "uri"));
    const cal::KelnoFacade& facade = *handle->facade;
    auto bytes = without_gil([&]() -> core::Result<store::Bytes> {
      // The right comes before the address's form.
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, "*"));
      return facade.with_store([&](store::Kelno& s) { return store::get_blob(s, uri); });
    });
    if (!bytes) return std::unexpected(err(bytes.error()));
    return py_bytes(*bytes);
  });
}

}  // namespace kelno::py
