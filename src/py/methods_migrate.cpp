// Kelno.migrate: load another memory system's export into one namespace.
// `write` on the namespace (and `delete` for a mem0 history that deletes)
// is checked with the interpreter lock released;
// the whole load then runs under one hold of the store mutex.
#include <array>
#include <string>
#include <string_view>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/edges/migrate/migrate_payload.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 4> kMigrateNames = {"source", "payload", "history", "ns"};

}  // namespace

PyObject* kelno_migrate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("migrate", kMigrateNames, 2, args, kwargs));
    KELNO_TRY(std::string source, text_arg(a[0], "source"));
    KELNO_TRY(std::string payload, text_arg(a[1], "payload"));
    KELNO_TRY(auto history, optional_text_arg(a[2], "history"));
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[3], "ns"));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;
    auto report = without_gil([&]() -> core::Result<store::MigrateReport> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Write, ns));
      // A mem0 history that deletes erases grains: that needs delete too,
      // checked before anything is written.
      std::optional<std::string_view> events;
      if (source == "mem0" && history) events = *history;
      if (source == "mem0-history") events = payload;
      if (events) {
        if (auto parsed = store::read_migrate_json(*events); parsed && store::mem0_history_deletes(*parsed))
          KELNO_TRY_VOID(facade.check_verb(core::Verb::Delete, ns));
      }
      return facade.with_store([&](store::Kelno& s) {
        std::optional<std::string_view> h;
        if (history) h = *history;
        return store::migrate_payload(s, ns, source, payload, h);
      });
    });
    if (!report) return std::unexpected(err(report.error()));
    return py_str(core::write_sorted(report->to_json()));
  });
}

}  // namespace kelno::py
