#include "py/pack_error.hpp"

#include <atomic>
#include <mutex>

namespace kelno::py {
namespace {

constexpr const char* kPackErrorDoc =
    "The refusal of kelno.pack_validate and Kelno.pack_install: a ValueError,\n"
    "so a handler of ValueError still catches it, whose .code says why for a\n"
    "host to switch on:\n"
    "PCK-E001 an invalid pack (pack.json or a grain file malformed, a file\n"
    "outside the pack or not regular);\n"
    "PCK-E002 a built address that is not the expected one (a grain's, or the\n"
    "plan's expected_hash);\n"
    "PCK-E003 a grain reference that no earlier grain of the pack minted;\n"
    "PCK-E004 an install that stored something other than what validation\n"
    "built;\n"
    "PCK-E005 an executor pin refused (a mismatch, or a pin naming no such\n"
    "tool);\n"
    "or the AUT- or STO- code of an authorization or store refusal, passed\n"
    "through unchanged.";

std::atomic<PyObject*> created{nullptr};
std::mutex creating;

}  // namespace

PyResult<PyObject*> pack_error_type() {
  if (PyObject* type = created.load(std::memory_order_acquire)) return type;
  // Wait for a concurrent creator with the interpreter lock released, so the
  // creator can take it back; then re-take it while holding the guard (no
  // waiter holds the interpreter lock, so this cannot deadlock).
  PyThreadState* state = PyEval_SaveThread();
  std::unique_lock lock(creating);
  PyEval_RestoreThread(state);
  if (PyObject* type = created.load(std::memory_order_acquire)) return type;
  PyObject* type = PyErr_NewExceptionWithDoc("kelno.PackError", kPackErrorDoc, PyExc_ValueError, nullptr);
  if (type == nullptr) {
    PyErr_Clear();
    return std::unexpected(Failure{NativeFailure{PyExc_SystemError, "Failed to initialize new exception type."}});
  }
  created.store(type, std::memory_order_release);  // the process keeps this reference
  return type;
}

}  // namespace kelno::py
