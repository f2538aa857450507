// Kelno.set_analyzer_config: one built-in analyzer's switch and parameter
// overrides, kept in the loop state. Every check that can refuse runs
// before the state is read, so a refusal leaves the stored configuration as
// it was; the read and the store are one critical section of the memory's
// loop-state lock, so a concurrent change of the state is never lost.
#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "core/json/debug_quote.hpp"
#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "loop/records/loop_persisted.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/loop_frame.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 3> kConfigNames = {"analyzer_id", "enabled", "params_json"};

// The new overrides: none when the text is absent or JSON null, else the
// one object the text holds.
PyResult<std::optional<core::Json>> read_overrides(const std::optional<std::string>& text) {
  if (!text) return std::optional<core::Json>{};
  auto parsed = core::parse_json(*text);
  if (!parsed) return std::unexpected(err(parsed.error()));
  if (parsed->is_null()) return std::optional<core::Json>{};
  if (auto object = core::expect_object(*parsed); !object) return std::unexpected(err(object.error()));
  return std::optional<core::Json>{std::move(*parsed)};
}

loop::LoopResult<std::string> set_config(LoopFrame& frame, const std::string& id, std::optional<bool> enabled,
                                         const std::optional<core::Json>& overrides) {
  using loop::LoopError;
  using loop::LoopErrorKind;
  if (!frame.has_scope(loop::Scope::Admin)) return std::unexpected(LoopError(LoopErrorKind::ScopeDenied, "admin"));
  const loop::Analyzer* analyzer = frame.analyzer(id);
  if (analyzer == nullptr) {
    return std::unexpected(LoopError(LoopErrorKind::NotFound, "unknown analyzer " + core::quote_debug(id)));
  }
  // Only the check: the stored entry keeps the overrides as given.
  if (overrides) {
    if (auto resolved = analyzer->manifest().resolve_params(*overrides); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
  }
  std::lock_guard state_lock(frame.substrate.state_mutex());
  // The configuration is kept in the state fact: none of the entries kept
  // per recommendation is read, and none is written.
  auto raw = frame.substrate.load_state_for({});
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto state = loop::LoopPersisted::from_value(*raw);
  if (!state) return std::unexpected(std::move(state.error()));
  loop::AnalyzerConfig& entry = state->config[id];
  if (enabled) entry.enabled = *enabled;
  if (overrides) entry.params = *overrides;
  const std::string shown = core::write_ordered(entry.to_ordered_json());
  auto value = state->to_value();
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto stored = frame.substrate.store_state(*value); !stored) return std::unexpected(std::move(stored.error()));
  return shown;
}

}  // namespace

PyObject* kelno_set_analyzer_config(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("set_analyzer_config", kConfigNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string id, text_arg(a[0], "analyzer_id"));
    std::optional<bool> enabled;
    if (a[1] != nullptr && a[1] != Py_None) {
      KELNO_TRY(enabled, bool_arg(a[1], "enabled", false));
    }
    KELNO_TRY(std::optional<std::string> params_text, optional_text_arg(a[2], "params_json"));
    KELNO_TRY(std::optional<core::Json> overrides, read_overrides(params_text));
    auto shown = with_loop_frame(*handle, [&](LoopFrame& frame) { return set_config(frame, id, enabled, overrides); });
    return loop_text_result(std::move(shown));
  });
}

}  // namespace kelno::py
