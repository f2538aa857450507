// loop_replay: a candidate loop configuration scored against the recorded
// past beside the one in force. Reads only.
#include <array>
#include <optional>
#include <string>

#include "loop/replay/replay_request.hpp"
#include "loop_adapter/loop_replay_surface.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 2> kReplayNames = {"request", "policy"};

Failure replay_failure(const loop_adapter::SurfaceError& error) {
  return std::visit(
      [](const auto& e) -> Failure {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::string>) {
          return err_message(e);
        } else {
          return err(e);
        }
      },
      error);
}

}  // namespace

PyObject* kelno_loop_replay(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("loop_replay", kReplayNames, 0, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::optional<std::string> request_text, optional_text_arg(a[0], "request"));
    KELNO_TRY(std::optional<std::string> policy, optional_text_arg(a[1], "policy"));
    // A malformed request is refused before the lock is released and before
    // the policy file is read.
    auto request = loop::ReplayRequest::from_json(request_text.value_or("{}"));
    if (!request) return std::unexpected(err(request.error()));
    const cal::KelnoFacade& facade = *handle->facade;
    auto out = without_gil([&] { return loop_adapter::loop_replay(facade, std::move(*request), policy); });
    if (!out) return std::unexpected(replay_failure(out.error()));
    return py_str(*out);
  });
}

}  // namespace kelno::py
