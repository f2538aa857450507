// The module kelno: PyInit_kelno returns the definition for multi-phase
// initialisation; the execution step fills a fresh module object. Importing
// starts nothing: no thread, no file, no connection.
#include <array>
#include <string_view>

#include "core/process/spawn.hpp"
#include "py/call_guard.hpp"
#include "py/kelno_class.hpp"
#include "py/pack_error.hpp"

namespace kelno::py {
namespace {

constexpr const char* kVersion = "1.12.1";

PyResult<void> add_object(PyObject* module, const char* name, PyObject* borrowed) {
  Py_INCREF(borrowed);
  if (PyModule_AddObject(module, name, borrowed) != 0) {
    Py_DECREF(borrowed);
    return python_error_set();
  }
  return {};
}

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
  if (PyModule_AddStringConstant(module, "__version__", kVersion) != 0) return python_error_set();
  return {};
}

// The decision providers' key variables: no child the module starts
// (detector, decider, embedder, reranker) inherits them.
void register_provider_secrets() {
  static constexpr std::array<std::string_view, 6> kProviderKeys = {
      "KELNO_DECIDE_API_KEY", "VARDOMEK_API_KEY",   "OPENZUNEL_API_KEY",
      "OPENROUTER_API_KEY",   "AI_GATEWAY_API_KEY", "CLOUDFLARE_API_TOKEN"};
  for (std::string_view name : kProviderKeys) core::proc::deny_env_var(name);
}

int exec_module(PyObject* module) {
  register_provider_secrets();
  PyObject* ok = guarded([&]() -> PyResult<PyObject*> {
    auto filled = fill_module(module);
    if (!filled) return std::unexpected(filled.error());
    Py_RETURN_NONE;
  });
  if (ok == nullptr) return -1;
  Py_DECREF(ok);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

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

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kelno() {
  return PyModuleDef_Init(&kelno::py::module_def);
}
