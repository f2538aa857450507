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
#include "py/trigger_wiring.hpp"
#include "trigger/selector.hpp"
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
    trigger::Evaluator evaluator = read_only_evaluator(*handle);
    std::optional<Failure> refused;
    auto address = without_gil([&]() -> core::Result<std::string> {
      if (core::is_blank(because))
        return std::unexpected(
            core::KelnoError::validation("because is required: pausing a standing rule is an auditable act"));
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Write, ns));
      auto declarations = evaluator.declarations();
      if (!declarations) {
        refused = err_message(declarations.error().to_string());
        return std::string();
      }
      // An empty or ambiguous selector is refused: pausing the wrong
      // standing rule is worse than asking for more of the address.
      auto chosen = trigger::select_declaration(*declarations, trigger, std::string_view(ns));
      if (!chosen) {
        refused = err_message(chosen.error().to_string());
        return std::string();
      }
      const std::string found = (*chosen)->first;
      // The state of every version of a trigger lives in its chain root's
      // row, which is the row a pass reads.
      trigger::ChainCache cache;
      auto chain = evaluator.resolve_chain(found, cache);
      if (!chain) {
        refused = err_message(chain.error().to_string());
        return std::string();
      }
      // A row an older version left is adopted first, so its cursors survive.
      auto current = evaluator.resolve_state(*chain, true);
      if (!current) {
        refused = err_message(current.error().to_string());
        return std::string();
      }
      store::TriggerState state = current->state;
      state.paused = paused;
      const std::string& root = chain->back();
      KELNO_TRY(bool written, facade.with_store([&](store::Kelno& s) {
                  return store::put_trigger_state(s, root, current->text, state);
                }));
      if (!written)
        return std::unexpected(core::KelnoError::validation(
            "trigger " + found + " changed underneath this call (a firing is in progress) \u2014 retry"));
      return found;
    });
    if (refused) return std::unexpected(std::move(*refused));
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
