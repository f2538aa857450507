// Agent packs from Python: the module function pack_validate(dir), which
// needs no memory, and Kelno.pack_install(...). Both return the pack report
// as JSON text and raise kelno.PackError (a ValueError) carrying `.code`.
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "pack/install.hpp"
#include "pack/report.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/methods_pack.hpp"
#include "py/pack_error.hpp"
#include "py/py_ref.hpp"
#include "py/py_values.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 1> kValidateNames = {"dir"};
constexpr std::array<std::string_view, 5> kInstallNames = {"dir", "expected_hash", "ns", "executor_pins",
                                                           "dry_run"};

// Raises the error as kelno.PackError with its display text and `.code`.
Failure pack_err(const pack::PackError& error) {
  auto type = pack_error_type();
  if (!type) return type.error();
  const std::string message = error.to_string();
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return Failure{PythonErrorSet{}};
  PyObject* exception = PyObject_CallFunctionObjArgs(*type, text, nullptr);
  Py_DECREF(text);
  if (exception == nullptr) return Failure{PythonErrorSet{}};
  const std::string code = error.code();
  PyObject* code_text = PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size()));
  if (code_text == nullptr || PyObject_SetAttrString(exception, "code", code_text) != 0) PyErr_Clear();
  Py_XDECREF(code_text);
  PyErr_SetObject(*type, exception);
  Py_DECREF(exception);
  return Failure{PythonErrorSet{}};
}

Failure exhausted_pack() { return pack_err(pack::exhausted_pack()); }

// A dict (or subclass) of str to str, copied in ascending key order.
PyResult<std::map<std::string, std::string>> pins_arg(PyObject* value) {
  std::map<std::string, std::string> pins;
  if (value == nullptr || value == Py_None) return pins;
  const auto refuse = [&] {
    return type_error("argument 'executor_pins': expected a dict of str to str, got '" + type_name(value) + "'");
  };
  if (!PyDict_Check(value)) return refuse();
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value, &pos, &key, &item)) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(item)) return refuse();
    KELNO_TRY(std::string k, text_arg(key, "executor_pins"));
    KELNO_TRY(std::string v, text_arg(item, "executor_pins"));
    pins[std::move(k)] = std::move(v);
  }
  return pins;
}

// The bundle-install line goes to the host's own sys.stdout (the C-level
// standard output when it has none), with the interpreter lock held. The
// stream is held by a reference of our own: its write() may rebind
// sys.stdout (a tee, a redirect ending), which would free a borrowed one
// before the flush.
void write_stdout(const std::string& line) {
  PyObject* borrowed = PySys_GetObject("stdout");
  if (borrowed == nullptr || borrowed == Py_None) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return;
  }
  const PyRef out = PyRef::borrow(borrowed);
  const PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
  if (!text) {
    PyErr_Clear();
    return;
  }
  const PyRef written = PyRef::steal(PyObject_CallMethod(out.get(), "write", "O", text.get()));
  if (!written) {
    PyErr_Clear();
    return;
  }
  const PyRef flushed = PyRef::steal(PyObject_CallMethod(out.get(), "flush", nullptr));
  if (!flushed) PyErr_Clear();
}

PyObject* pack_validate(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("pack_validate", kValidateNames, 1, args, kwargs));
    KELNO_TRY(const std::string dir, text_arg(a[0], "dir"));
    auto report = without_gil([&] { return pack::validate_pack(dir); });
    if (!report) return std::unexpected(pack_err(report.error()));
    return py_str(pack::write_report(*report));
  }, exhausted_pack);
}

PyMethodDef functions[] = {
    {"pack_validate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pack_validate)),
     METH_VARARGS | METH_KEYWORDS,
     "pack_validate(dir)\n--\n\n"
     "Validate an agent pack directory with no memory at all: every grain is\n"
     "built and addressed as the store would, and the manifest's expected\n"
     "hashes are checked.\n"
     "\n"
     "dir: the pack directory.\n"
     "Returns the pack report as JSON {\"pack\", \"grains\" [{\"file\", \"grain_type\",\n"
     "\"hash\"}], \"blobs\", \"allow_executor\", \"executors\", \"warnings\", ...}.\n"
     "Errors: raises kelno.PackError with .code (PCK-E001 to PCK-E005)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyResult<void> add_pack_functions(PyObject* module) {
  if (PyModule_AddFunctions(module, functions) != 0) return python_error_set();
  return {};
}

PyObject* kelno_pack_install(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    // Only the directory may be given by position.
    if (args != nullptr && PyTuple_Size(args) > 1) {
      return type_error("pack_install() takes 1 positional argument but " + std::to_string(PyTuple_Size(args)) +
                        " were given");
    }
    KELNO_TRY(auto a, bind_args("pack_install", kInstallNames, 1, args, kwargs));
    KELNO_TRY(const std::string dir, text_arg(a[0], "dir"));
    pack::InstallOptions options;
    KELNO_TRY(options.expected_hash, optional_text_arg(a[1], "expected_hash"));
    KELNO_TRY(options.ns, optional_nfc_text_arg(a[2], "ns"));
    KELNO_TRY(options.executor_pins, pins_arg(a[3]));
    KELNO_TRY(options.dry_run, bool_arg(a[4], "dry_run", false));
    auto facade = handle->facade;
    auto outcome = without_gil([&] { return pack::install_pack(*facade, dir, options); });
    if (!outcome) return std::unexpected(pack_err(outcome.error()));
    if (outcome->stdout_line) write_stdout(*outcome->stdout_line);
    return py_str(pack::write_report(outcome->report));
  }, exhausted_pack);
}

}  // namespace kelno::py
