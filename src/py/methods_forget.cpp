// The erasure methods: forget, forget_subject, forget_older_than and
// telemetry_scrub_namespace. Every erasure goes through the facade, which
// checks the right and writes the tier-2 record with the erasure in one
// transaction; the reports carry counts only, never a subject, hash or
// namespace.
#include <array>
#include <optional>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/grain/grain_type.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/governance/telemetry_scrub.hpp"
#include "store/kelno.hpp"

namespace kelno::py {
namespace {

// Each position in these arrays is the index the methods read from the bound arguments: for
// forget_subject, a[1] is ns and a[2] is text_mentions. Reordering the names without the indices
// would swap arguments.
constexpr std::array<std::string_view, 1> kForgetNames = {"hash"};
constexpr std::array<std::string_view, 3> kForgetSubjectNames = {"subject", "ns", "text_mentions"};
constexpr std::array<std::string_view, 3> kForgetOlderNames = {"cutoff_ms", "ns", "grain_type"};
constexpr std::array<std::string_view, 1> kScrubNames = {"ns"};

// Shared by the subject and age erasures, so both hand back the same four counts as JSON text;
// forget itself returns None.
std::string erasure_report_json(const store::ErasureReport& r) {
  return core::write_sorted(core::Json{{"blobs_reclaimed", r.blobs_reclaimed},
                                       {"grains_erased", r.grains_erased},
                                       {"terms_removed", r.terms_removed},
                                       {"vocab_removed", r.vocab_removed}});
}

}  // namespace

// Erases one grain by its address. A text that does not parse as a hash is refused before the
// facade is called, so a bad address erases nothing.
PyObject* kelno_forget(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("forget", kForgetNames, 1, args, kwargs));
    KELNO_TRY(std::string hex, text_arg(a[0], "hash"));
    auto hash = core::Hash::from_hex(hex);
    if (!hash) return std::unexpected(err(hash.error()));
    const cal::KelnoFacade& facade = *handle->facade;
    auto done = without_gil([&] { return facade.cal_delete(*hash, std::nullopt); });
    if (!done) return std::unexpected(err(done.error()));
    Py_RETURN_NONE;
  });
}

PyObject* kelno_forget_subject(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("forget_subject", kForgetSubjectNames, 1, args, kwargs));
    KELNO_TRY(std::string subject, nfc_text_arg(a[0], "subject"));
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[1], "ns"));
    // An explicit None counts as omitted, and both give false.
    KELNO_TRY(bool text_mentions, bool_arg(a[2] == Py_None ? nullptr : a[2], "text_mentions", false));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;
    // The lambda uses only C++ values read out of the Python arguments beforehand, because Python
    // objects must not be touched while the interpreter lock is released. The Python string is
    // built after the call, with the lock held again.
    auto report = without_gil([&] { return facade.erase_subject(ns, subject, text_mentions, std::nullopt, false); });
    if (!report) return std::unexpected(err(report.error()));
    return py_str(erasure_report_json(*report));
  });
}

PyObject* kelno_forget_older_than(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("forget_older_than", kForgetOlderNames, 1, args, kwargs));
    KELNO_TRY(std::int64_t cutoff_ms, int64_arg(a[0], "cutoff_ms"));
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[1], "ns"));
    KELNO_TRY(auto type_arg, optional_text_arg(a[2], "grain_type"));
    std::optional<core::GrainType> kind;
    if (type_arg) {
      kind = core::registry::from_str(*type_arg);
      // An unknown name must stop here: kind is empty for it, just as for an omitted grain_type,
      // so going on would run the erasure as if no type had been given.
      if (!kind) return std::unexpected(err_message("unknown grain type '" + *type_arg + "'"));
    }
    // The empty namespace sweeps every namespace.
    const std::string effective = resolve_ns(ns_arg, handle->ns);
    // The sweep over all namespaces is passed as an unset ns, so an empty resolved name becomes
    // nullopt; effective keeps the text for the target below.
    std::optional<std::string> ns;
    if (!effective.empty()) ns = effective;
    // Spells out the scope of the sweep. Cutoff 1000 with an empty namespace gives "before:1000ms
    // ns:*", and namespace a gives "before:1000ms ns:a"; a grain type is appended as the caller
    // wrote it.
    std::string target = "before:" + std::to_string(cutoff_ms) + "ms ns:" + (effective.empty() ? "*" : effective);
    if (type_arg) target += " type:" + *type_arg;
    const cal::KelnoFacade& facade = *handle->facade;
    auto report = without_gil([&] {
      // target is moved out through the reference capture, so it must not be read after this call.
      return facade.erase_older_than(ns, cutoff_ms, kind, std::nullopt, std::nullopt, std::move(target));
    });
    if (!report) return std::unexpected(err(report.error()));
    return py_str(erasure_report_json(*report));
  });
}

PyObject* kelno_telemetry_scrub_namespace(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("telemetry_scrub_namespace", kScrubNames, 1, args, kwargs));
    KELNO_TRY(std::string ns, nfc_text_arg(a[0], "ns"));
    const cal::KelnoFacade& facade = *handle->facade;
    auto done = without_gil([&]() -> core::Result<void> {
      // with_store hands over the store itself, so the Erase right on ns is checked here first; a
      // refusal returns before the store is reached.
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Erase, ns));
      return facade.with_store([&](store::Kelno& s) { return store::scrub_namespace_telemetry(s, ns); });
    });
    if (!done) return std::unexpected(err(done.error()));
    Py_RETURN_NONE;
  });
}

}  // namespace kelno::py
