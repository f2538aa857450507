#pragma once
// Releasing and re-taking the interpreter lock. Store work runs with the lock
// released; only callbacks into Python take it back, and no thread ever waits
// for the store mutex while holding it.
#include <type_traits>
#include <utility>

#include "py/python.hpp"

namespace kelno::py {

// Runs `work` with the interpreter lock released and returns its result.
// `work` must not touch any Python object.
template <class Work>
decltype(auto) without_gil(Work&& work) {
  struct Reacquire {
    PyThreadState* state;
    ~Reacquire() { PyEval_RestoreThread(state); }
  } reacquire{PyEval_SaveThread()};
  return std::forward<Work>(work)();
}

// Holds the interpreter lock for a callback made from a thread that may or
// may not hold it already.
class GilHeld {
 public:
  GilHeld() : state_(PyGILState_Ensure()) {}
  ~GilHeld() { PyGILState_Release(state_); }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace kelno::py
