// Kelno.bundle and Kelno.import_bundle: replication files in and out. Both
// need admin over every namespace, checked with the interpreter lock
// released; the store operation then runs whole on the locked store.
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
#include "store/edges/bundle_export.hpp"
#include "store/edges/bundle_import.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 2> kBundleNames = {"path", "since"};
constexpr std::array<std::string_view, 2> kImportNames = {"path", "report"};
constexpr std::string_view kEveryNamespace = "*";

Failure exhausted_bundle() {
  return err(core::KelnoError::storage(
      "out of memory: the bundle could not be handled in the memory this process may use; nothing shared was "
      "changed and the memory handle goes on answering"));
}

// The whole import report, keys in ascending order; "meta_changed" lists
// the declarations written, by key.
std::string bundle_report_json(const store::BundleImportReport& r) {
  core::Json out = core::Json::object();
  out["applied"] = r.applied;
  out["skipped"] = r.skipped;
  out["meta_written"] = r.meta_written;
  out["meta_skipped"] = r.meta_skipped;
  out["meta_changed"] = r.meta_changed;
  out["attested"] = r.attested;
  out["signed_unknown"] = r.signed_unknown;
  out["unsigned"] = r.unsigned_;
  out["held_tombstones"] = r.held_tombstones;
  out["erased_here"] = r.erased_here;
  return core::write_sorted(out);
}

}  // namespace

PyObject* kelno_bundle(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("bundle", kBundleNames, 1, args, kwargs));
    KELNO_TRY(std::string path, text_arg(a[0], "path"));
    std::int64_t since = 0;
    if (a[1] != nullptr) {
      KELNO_TRY(since, int64_arg(a[1], "since"));
    }
    const cal::KelnoFacade& facade = *handle->facade;
    auto written = without_gil([&]() -> core::Result<store::BundleWritten> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Admin, kEveryNamespace));
      return facade.with_store([&](store::Kelno& s) { return store::bundle_since(s, since, path); });
    });
    if (!written) return std::unexpected(err(written.error()));
    return py_int(written->cursor);
  }, exhausted_bundle);
}

PyObject* kelno_import_bundle(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("import_bundle", kImportNames, 1, args, kwargs));
    KELNO_TRY(std::string path, text_arg(a[0], "path"));
    KELNO_TRY(const bool whole_report, bool_arg(a[1], "report", false));
    const cal::KelnoFacade& facade = *handle->facade;
    auto report = without_gil([&]() -> core::Result<store::BundleImportReport> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Admin, kEveryNamespace));
      // Read and checked before the store is taken: a slow or huge file
      // holds up no other call on this memory.
      KELNO_TRY(store::Bundle bundle, store::load_bundle(path));
      // Under admin on every namespace, which may grant itself every run
      // right: a memory's runs come back as its machinery wrote them.
      return facade.with_store([&](store::Kelno& s) {
        return store::apply_bundle(s, std::move(bundle), std::nullopt, store::JournalRecords::Restore);
      });
    });
    if (!report) return std::unexpected(err(report.error()));
    // Saved queries and templates it wrote are seen by this handle at once.
    if (report->meta_written > 0) facade.refresh_registries();
    if (whole_report) return py_str(bundle_report_json(*report));
    return py_int(static_cast<std::int64_t>(report->applied));
  }, exhausted_bundle);
}

}  // namespace kelno::py
