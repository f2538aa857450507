/*
 * Finds analyzers in a call's roster and turns loop answers into Python strings or errors.
 */
#include "py/loop_frame.hpp"

#include "loop_adapter/analyzer_config.hpp"

namespace kelno::py {

// The pointer refers into the roster that with_loop_frame builds for one call, so it must not be
// kept after that call's work has returned.
const loop::Analyzer* LoopFrame::analyzer(std::string_view id) const { return loop_adapter::analyzer_in(roster, id); }

// Creates Python objects, so it runs with the interpreter lock held, after with_loop_frame has
// returned and not inside its work.
PyResult<PyObject*> loop_text_result(loop::LoopResult<std::string> result) {
  if (!result) return std::unexpected(err(result.error()));
  return py_str(*result);
}

}  // namespace kelno::py
