// read_blob_offline(db_path, uri): one blob of a memory read without opening
// the memory, so a tool subprocess can read blobs of a memory its own run
// holds open. Bytes, or None for a sealed blob (open the memory with its
// passphrase to read that).
#include "py/read_blob_offline.hpp"

#include <array>
#include <string>

#include "py/args.hpp"
#include "py/blob_bytes.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "store/blob/blob_store.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 2> kNames = {"db_path", "uri"};

PyObject* read_blob_offline(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("read_blob_offline", kNames, 2, args, kwargs));
    KELNO_TRY(const std::string path, text_arg(a[0], "db_path"));
    KELNO_TRY(const std::string uri, text_arg(a[1], "uri"));
    auto bytes = without_gil([&] { return store::read_blob_offline(path, uri); });
    if (!bytes) return std::unexpected(err(bytes.error()));
    if (!*bytes) Py_RETURN_NONE;
    return py_bytes(**bytes);
  });
}

PyMethodDef functions[] = {
    {"read_blob_offline", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_blob_offline)),
     METH_VARARGS | METH_KEYWORDS,
     "read_blob_offline(db_path, uri)\n--\n\n"
     "Read one blob of a memory without opening it; creates nothing.\n"
     "\n"
     "db_path: a memory file's path or a PostgreSQL URL. uri:\n"
     "\"cas://sha256:<hex>\".\n"
     "Returns the bytes, or None when the memory is sealed.\n"
     "Errors: VAL-E001 (a malformed address or URL), MEM-E001 (no such blob),\n"
     "STO-E001."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyResult<void> add_read_blob_offline(PyObject* module) {
  if (PyModule_AddFunctions(module, functions) != 0) return python_error_set();
  return {};
}

}  // namespace kelno::py
