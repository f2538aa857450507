// Kelno.set_analyzer_config: one built-in analyzer's switch and parameter
// overrides, kept in the loop state (loop_adapter/analyzer_config.hpp).
#include <array>
#include <optional>
#include <string>

#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "loop_adapter/analyzer_config.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/loop_frame.hpp"

namespace kelno::py {
namespace {

// Only "analyzer_id" is required; the other two may be left out independently.
constexpr std::array<std::string_view, 3> kConfigNames = {"analyzer_id", "enabled", "params_json"};

// The new overrides: none when the text is absent or JSON null, else the
// one object the text holds.
PyResult<std::optional<core::Json>> read_overrides(const std::optional<std::string>& text) {
  if (!text) return std::optional<core::Json>{};
  auto parsed = core::parse_json(*text);
  if (!parsed) return std::unexpected(err(parsed.error()));
  // JSON null means no overrides, the same as leaving the text out, while {} is returned as a
  // present but empty object. An array such as [1] fails the object check that follows.
  if (parsed->is_null()) return std::optional<core::Json>{};
  if (auto object = core::expect_object(*parsed); !object) return std::unexpected(err(object.error()));
  return std::optional<core::Json>{std::move(*parsed)};
}

}  // namespace

PyObject* kelno_set_analyzer_config(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("set_analyzer_config", kConfigNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string id, text_arg(a[0], "analyzer_id"));
    // Holds three states: on, off and not given. The guard below is what keeps the third, since
    // bool_arg with its false default would make an omitted switch look like off.
    std::optional<bool> enabled;
    if (a[1] != nullptr && a[1] != Py_None) {
      KELNO_TRY(enabled, bool_arg(a[1], "enabled", false));
    }
    KELNO_TRY(std::optional<std::string> params_text, optional_text_arg(a[2], "params_json"));
    // Read before the loop frame is set up, so malformed overrides are refused without opening
    // one.
    KELNO_TRY(std::optional<core::Json> overrides, read_overrides(params_text));
    // The frame supplies the substrate, roster and scopes, and is used only inside this callback.
    auto shown = with_loop_frame(*handle, [&](LoopFrame& frame) {
      return loop_adapter::set_analyzer_config(frame.substrate, frame.roster, frame.scopes, id, enabled, overrides);
    });
    return loop_text_result(std::move(shown));
  });
}

}  // namespace kelno::py
