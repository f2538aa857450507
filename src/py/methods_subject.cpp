// The subject-rights reads: subject_report (what the memory holds about one
// identity) and subject_bundle (that selection as a bundle file). Both show
// stored values, never pseudonyms, so where egress anonymization covers the
// namespace they need admin on it as well as read: otherwise they would hand
// a reader what every other read of that namespace withholds.
#include <array>
#include <optional>
#include <string>
#include <utility>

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
#include "store/anon_gate.hpp"
#include "store/governance/subject_report.hpp"
#include "store/kelno.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 3> kReportNames = {"subject", "ns", "text_mentions"};
constexpr std::array<std::string_view, 4> kBundleNames = {"path", "subject", "ns", "text_mentions"};

// Checks read on `ns` (interpreter lock held), then runs `op` on the locked
// store, without the interpreter lock, once the rights allow clear values.
template <typename Op>
auto run_on_clear_values(const cal::KelnoFacade& facade, const std::string& ns, Op op)
    -> PyResult<typename decltype(op(std::declval<store::Kelno&>()))::value_type> {
  if (auto allowed = facade.rights().check(core::Verb::Read, ns); !allowed) {
    return std::unexpected(err(allowed.error()));
  }
  auto done = without_gil([&] {
    return facade.with_store([&](store::Kelno& s) -> decltype(op(s)) {
      if (s.anon().egress_engaged(ns)) KELNO_TRY_VOID(facade.rights().check(core::Verb::Admin, ns));
      return op(s);
    });
  });
  if (!done) return std::unexpected(err(done.error()));
  return std::move(*done);
}

std::string subject_report_json(const store::SubjectReport& report) {
  core::Json grains = core::Json::array();
  for (const core::DeserializedGrain& grain : report.grains) grains.push_back(store::report_grain_json(grain));
  return core::write_sorted(core::Json{{"grains", std::move(grains)}, {"identity_names", report.identity_names}});
}

}  // namespace

PyObject* kelno_subject_report(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("subject_report", kReportNames, 1, args, kwargs));
    KELNO_TRY(std::string subject, nfc_text_arg(a[0], "subject"));
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[1], "ns"));
    KELNO_TRY(bool text_mentions, bool_arg(a[2] == Py_None ? nullptr : a[2], "text_mentions", false));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;
    KELNO_TRY(auto report, run_on_clear_values(facade, ns, [&](store::Kelno& s) {
      return store::subject_report_with(s, ns, subject, text_mentions);
    }));
    return py_str(subject_report_json(report));
  });
}

PyObject* kelno_subject_bundle(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("subject_bundle", kBundleNames, 2, args, kwargs));
    KELNO_TRY(std::string path, text_arg(a[0], "path"));
    KELNO_TRY(std::string subject, nfc_text_arg(a[1], "subject"));
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[2], "ns"));
    KELNO_TRY(bool text_mentions, bool_arg(a[3] == Py_None ? nullptr : a[3], "text_mentions", false));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;
    KELNO_TRY(auto written, run_on_clear_values(facade, ns, [&](store::Kelno& s) {
      return store::subject_bundle_with(s, ns, subject, text_mentions, path);
    }));
    return py_str(core::write_sorted(
        core::Json{{"bytes", written.bytes}, {"last_op_seq", written.last_op_seq}, {"ops", written.ops}}));
  });
}

}  // namespace kelno::py
