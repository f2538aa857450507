// The module kelno: PyInit_kelno returns the definition for multi-phase
// initialisation; the execution step fills a fresh module object. Importing
// starts nothing: no thread, no file, no connection.
#include "py/args.hpp"
#include "llm/decide/provider_secrets.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_class.hpp"
#include "py/kelno_object.hpp"
#include "py/methods_pack.hpp"
#include "py/pack_error.hpp"
#include "py/read_blob_offline.hpp"
#include "store/pg/drop.hpp"

namespace kelno::py {
namespace {

constexpr const char* kVersion = "1.12.1";

// PyModule_AddObject takes over a reference only when it succeeds. The extra reference made first
// is what the module keeps; on failure it is dropped here, so the caller's borrowed reference is
// untouched either way.
PyResult<void> add_object(PyObject* module, const char* name, PyObject* borrowed) {
  Py_INCREF(borrowed);
  if (PyModule_AddObject(module, name, borrowed) != 0) {
    Py_DECREF(borrowed);
    return python_error_set();
  }
  return {};
}

// Works from the URL and schema alone, without an open Kelno object. Both are required and are
// read from their Python objects before the interpreter lock is released for the server work.
PyObject* drop_postgres_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    static constexpr std::array<std::string_view, 2> kNames = {"url", "schema"};
    auto bound = bind_args("drop_postgres_schema", kNames, 2, args, kwargs);
    if (!bound) return std::unexpected(bound.error());
    auto url = text_arg((*bound)[0], "url");
    if (!url) return std::unexpected(url.error());
    auto schema = text_arg((*bound)[1], "schema");
    if (!schema) return std::unexpected(schema.error());
    auto dropped = without_gil([&] { return store::pg::drop_postgres_schema_with(*url, *schema, {}); });
    if (!dropped) return std::unexpected(err(dropped.error()));
    Py_RETURN_NONE;
  });
}

// Static because the function object keeps a pointer to this entry. The flags make the interpreter
// pass three arguments, which the PyCFunction type does not show; hence the cast through a plain
// function pointer. The "--" line after the signature lets Python split it off as
// __text_signature__.
PyMethodDef drop_def = {"drop_postgres_schema", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(drop_postgres_schema)),
                        METH_VARARGS | METH_KEYWORDS,
                        "drop_postgres_schema(url, schema)\n--\n\n"
                        "Drop a whole PostgreSQL memory: its schema and everything in it. An\n"
                        "administrative operation: gate it like any destructive one.\n"
                        "\n"
                        "url: the server URL. schema: the memory's schema.\n"
                        "Returns None.\n"
                        "Errors: STO-E009 (the memory carries live legal holds), VAL-E001 (a bad\n"
                        "schema name), STO-E001."};

// Adds the module's contents in their fixed order; the first failing step
// stops the import, and the half-built module is discarded by the importer.
PyResult<void> fill_module(PyObject* module) {
  if (!PyModule_Check(module)) return type_error("kelno: the execution step needs a module object");
  auto kelno = kelno_type();
  if (!kelno) return std::unexpected(kelno.error());
  if (auto added = add_object(module, "Kelno", *kelno); !added) return added;
  auto pack_error = pack_error_type();
  if (!pack_error) return std::unexpected(pack_error.error());
  if (auto added = add_object(module, "PackError", *pack_error); !added) return added;
  if (auto added = add_read_blob_offline(module); !added) return added;
  if (auto added = add_pack_functions(module); !added) return added;
  // Unlike the two types above, this is a new reference, so it skips add_object: success hands it
  // to the module, failure must release it.
  PyObject* drop = PyCFunction_NewEx(&drop_def, nullptr, nullptr);
  if (drop == nullptr) return python_error_set();
  if (PyModule_AddObject(module, "drop_postgres_schema", drop) != 0) {
    Py_DECREF(drop);
    return python_error_set();
  }
  if (PyModule_AddStringConstant(module, "__version__", kVersion) != 0) return python_error_set();
  return {};
}

// Runs once for each module object made from the definition. The slot protocol wants 0, or -1 with
// a Python error set, while guarded yields an object; None therefore stands for success and is
// released at once.
int exec_module(PyObject* module) {
  llm::decide::register_provider_secrets();
  watch_for_forks();
  PyObject* ok = guarded([&]() -> PyResult<PyObject*> {
    auto filled = fill_module(module);
    if (!filled) return std::unexpected(filled.error());
    Py_RETURN_NONE;
  });
  if (ok == nullptr) return -1;
  Py_DECREF(ok);
  return 0;
}

// The zero entry ends the list; the interpreter reads slots until it meets it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Must outlive every module made from it, so it is static. The zero state size is also required to
// be non-negative for multi-phase initialisation.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kelno",
    nullptr,  // no module documentation
    0,        // no per-module state
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kelno::py

// The importer looks this symbol up by name, PyInit_ plus the module's name, so it needs C linkage
// and default visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kelno() {
  return PyModuleDef_Init(&kelno::py::module_def);
}
