// Kelno.trigger_pause and Kelno.trigger_resume: flip a trigger's paused flag
// in this host's state row. The reason is required (pausing a standing rule
// is an auditable act) and echoed back; the row is read and written under
// two holds of the store mutex, and the compare-and-set between them refuses
// the write when a firing changed the row meanwhile.
#include <array>
#include <string>
#include <string_view>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/edges/trigger_declarations.hpp"
#include "store/edges/trigger_state.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 2> kPauseNames = {"trigger", "because"};

PyObject* set_trigger_paused(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, bool paused) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args(name, kPauseNames, 2, args, kwargs));
    KELNO_TRY(std::string trigger, text_arg(a[0], "trigger"));
    KELNO_TRY(std::string because, text_arg(a[1], "because"));
    const std::string ns = handle->ns;
    const cal::KelnoFacade& facade = *handle->facade;
    auto address = without_gil([&]() -> core::Result<std::string> {
      if (core::is_blank(because))
        return std::unexpected(
            core::KelnoError::validation("because is required: pausing a standing rule is an auditable act"));
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Write, ns));
      KELNO_TRY(auto declarations, facade.with_store([&](store::Kelno& s) { return store::trigger_declarations(s, ns); }));
      const std::string* found = nullptr;
      for (const auto& [hex, _] : declarations)
        if (hex.starts_with(trigger)) {
          found = &hex;
          break;
        }
      if (found == nullptr)
        return std::unexpected(core::KelnoError::validation("no trigger matching '" + trigger + "' in " + ns));
      KELNO_TRY(auto current, facade.with_store([&](store::Kelno& s) { return store::trigger_state(s, *found); }));
      store::TriggerState state = current ? current->first : store::TriggerState{};
      state.paused = paused;
      std::optional<std::string> expected;
      if (current) expected = current->second;
      KELNO_TRY(bool written, facade.with_store([&](store::Kelno& s) {
                  return store::put_trigger_state(s, *found, expected, state);
                }));
      if (!written)
        return std::unexpected(core::KelnoError::validation(
            "trigger " + *found + " changed underneath this call (a firing is in progress) \u2014 retry"));
      return *found;
    });
    if (!address) return std::unexpected(err(address.error()));
    std::string out;
    core::JsonTextWriter w(out);
    w.begin_object().key("because").string(because).key("paused").boolean(paused).key("trigger").string(*address);
    w.end_object();
    return py_str(out);
  });
}

}  // namespace

PyObject* kelno_trigger_pause(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_trigger_paused(self, args, kwargs, "trigger_pause", true);
}

PyObject* kelno_trigger_resume(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_trigger_paused(self, args, kwargs, "trigger_resume", false);
}

}  // namespace kelno::py
