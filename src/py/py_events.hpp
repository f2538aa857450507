#pragma once
// The run observer of the binding: each event as one compact JSON text,
// handed to the host's callable on the run's event-delivery thread.
#include "py/python.hpp"
#include "run/stream/run_event.hpp"

namespace kelno::py {

class PyEvents final : public run::stream::RunObserver {
 public:
  // Takes a reference of its own. Needs the interpreter lock.
  explicit PyEvents(PyObject* callable);
  // Takes the interpreter lock to drop the callable.
  ~PyEvents() override;
  PyEvents(const PyEvents&) = delete;
  PyEvents& operator=(const PyEvents&) = delete;

  // An exception the callable raises is reported as unraisable; the run
  // never sees it.
  void event(const run::stream::RunEvent& event) override;

 private:
  PyObject* callable_;
};

}  // namespace kelno::py
