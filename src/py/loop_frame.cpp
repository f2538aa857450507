#include "py/loop_frame.hpp"

namespace kelno::py {

const loop::Analyzer* LoopFrame::analyzer(std::string_view id) const {
  for (const loop::AnalyzerPtr& a : roster)
    if (a->manifest().id == id) return a.get();
  return nullptr;
}

PyResult<PyObject*> loop_text_result(loop::LoopResult<std::string> result) {
  if (!result) return std::unexpected(err(result.error()));
  return py_str(*result);
}

}  // namespace kelno::py
