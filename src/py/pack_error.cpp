#include "py/pack_error.hpp"

#include <atomic>
#include <mutex>

namespace kelno::py {
namespace {

constexpr const char* kPackErrorDoc =
    "A pack validate/install refusal (#341). A `ValueError`, so existing handlers still catch it; "
    "`.code` carries the typed cause \xE2\x80\x94 `PCK-E001`..`PCK-E005`, or the `AUT-*`/`STO-*` code "
    "of a store or authorization refusal passed through unchanged.";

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
