/*
 * Hands each run event to a Python callable as JSON text, built before the interpreter lock is
 * taken; Python failures stay here.
 */
#include "py/py_events.hpp"

#include "py/gil.hpp"

namespace kelno::py {

PyEvents::PyEvents(PyObject* callable) : callable_(callable) { Py_INCREF(callable_); }

PyEvents::~PyEvents() {
  GilHeld gil;
  Py_DECREF(callable_);
}

void PyEvents::event(const run::stream::RunEvent& event) {
  std::string text = run::stream::event_json(event);
  GilHeld gil;
  PyObject* line = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (line == nullptr) {
    PyErr_Clear();
    return;
  }
  PyObject* result = PyObject_CallFunctionObjArgs(callable_, line, nullptr);
  Py_DECREF(line);
  if (result == nullptr) {
    // Reports the callable's exception through sys.unraisablehook, so the run continues.
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  Py_DECREF(result);
}

}  // namespace kelno::py
