#pragma once
// The call frame every loop method shares. Arguments are converted and
// early JSON parsed by the caller while it holds the interpreter lock; the
// frame then releases the lock and builds, for this call alone, a memory
// view borrowing the handle's facade, the roster of built-in analyzers and
// an engine. Nothing of them outlives the call: what persists lives in the
// loop state and the recommendation grains of the memory. The lock is taken
// back before the result is turned into a Python value, and a loop error
// reaches Python through `err` carrying its display text.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "loop/analyzer/roster.hpp"
#include "loop/engine/engine.hpp"
#include "loop/engine/scope.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "loop_adapter/review.hpp"
#include "py/err.hpp"
#include "py/failure.hpp"
#include "py/gil.hpp"
#include "py/kelno_handle.hpp"
#include "py/py_values.hpp"

namespace kelno::py {

struct LoopFrame {
  const cal::KelnoFacade& facade;
  loop_adapter::BorrowedSubstrate& substrate;
  std::vector<loop::AnalyzerPtr>& roster;
  loop::Engine& engine;
  // The handle's actor: the constructor's `actor`, "user:local" by default.
  const std::string& actor;
  // The caller's loop scopes, from the rights bound to the facade.
  std::vector<loop::Scope> scopes;

  bool has_scope(loop::Scope scope) const { return loop::has_scope(scopes, scope); }
  // The built-in analyzer of exactly this id, or null.
  const loop::Analyzer* analyzer(std::string_view id) const;
};

// Runs `work(LoopFrame&)` with the interpreter lock released. `work` must
// not touch any Python object; it returns whatever the caller converts.
template <class Work>
decltype(auto) with_loop_frame(const KelnoHandle& handle, Work&& work) {
  return without_gil([&]() -> decltype(auto) {
    loop_adapter::BorrowedSubstrate substrate(*handle.facade);
    std::vector<loop::AnalyzerPtr> roster = loop::builtin_analyzers();
    loop::Engine engine;
    LoopFrame frame{*handle.facade, substrate, roster, engine, handle.actor,
                    loop_adapter::scopes_for(handle.facade->authz())};
    return std::forward<Work>(work)(frame);
  });
}

// A loop result holding the compact JSON text of the answer, as a Python
// str, or its error as the ValueError a host sees.
PyResult<PyObject*> loop_text_result(loop::LoopResult<std::string> result);

}  // namespace kelno::py
