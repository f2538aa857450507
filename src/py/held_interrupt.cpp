#include "py/held_interrupt.hpp"

namespace kelno::py {
namespace {

// Raw references: a thread_local with a destructor would drop them at
// thread exit, without the interpreter lock.
struct Held {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
thread_local Held t_held;

}  // namespace

bool hold_if_interrupt() {
  if (PyErr_Occurred() == nullptr || PyErr_ExceptionMatches(PyExc_Exception)) return false;
  // A second interrupt while one is held adds nothing; the first one wins.
  if (t_held.type != nullptr) {
    PyErr_Clear();
    return true;
  }
  PyErr_Fetch(&t_held.type, &t_held.value, &t_held.traceback);
  return true;
}

bool interrupt_held() { return t_held.type != nullptr; }

bool restore_interrupt() {
  if (t_held.type == nullptr) return false;
  PyErr_Restore(t_held.type, t_held.value, t_held.traceback);
  t_held = Held{};
  return true;
}

}  // namespace kelno::py
