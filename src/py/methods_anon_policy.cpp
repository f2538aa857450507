// Declaring, clearing and listing anonymization policies, and the host's
// egress floor. Rights are checked with the interpreter lock released; the
// listing is filtered by read after it has been taken back.
#include "py/methods_anon_policy.hpp"

#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/host_decide.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/governance/anon_policies.hpp"

namespace kelno::py {
namespace {

using core::anon::AnonPolicy;

constexpr std::array<std::string_view, 2> kSetNames = {"ns", "policy_json"};
constexpr std::array<std::string_view, 1> kClearNames = {"ns"};
constexpr std::array<std::string_view, 1> kFloorNames = {"on"};

// The listing form: the written form's members with every object's keys
// sorted, and min_confidence widened to a 64-bit float (0.7 lists as
// 0.699999988079071; a non-finite one as null).
core::Json listing_value(const AnonPolicy& policy) {
  auto value = core::parse_json(policy.to_json());
  core::Json out = value ? std::move(*value) : core::Json::object();
  const double widened = static_cast<double>(policy.min_confidence);
  out["min_confidence"] = std::isfinite(widened) ? core::Json(widened) : core::Json(nullptr);
  return out;
}

// Once what egress anonymization applies has changed, an installed decision
// reranker is rebuilt so its pseudonymizing view follows it. The change
// itself stays when this fails. Runs after the store lock is released: the
// resync takes the decision lock first and the store lock inside it.
PyResult<PyObject*> resync_after_change(KelnoHandle& handle) {
  if (auto resynced = without_gil([&] { return resync_decision_reranker(handle); }); !resynced)
    return std::unexpected(std::move(resynced).error());
  Py_RETURN_NONE;
}

// admin on `ns`, then one store call, then the reranker resync.
template <class F>
PyResult<PyObject*> admin_store_call(PyObject* self, std::string_view ns, F&& call) {
  KELNO_TRY(auto handle, borrow_handle(self));
  const cal::KelnoFacade& facade = *handle->facade;
  auto done = without_gil([&]() -> core::Result<void> {
    KELNO_TRY_VOID(facade.check_verb(core::Verb::Admin, ns));
    return facade.with_store([&](store::Kelno& s) { return call(s); });
  });
  if (!done) return std::unexpected(err(done.error()));
  return resync_after_change(*handle);
}

}  // namespace

PyObject* kelno_set_anon_policy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("set_anon_policy", kSetNames, 2, args, kwargs));
    KELNO_TRY(std::string ns, nfc_text_arg(a[0], "ns"));
    KELNO_TRY(std::string policy_json, text_arg(a[1], "policy_json"));
    return admin_store_call(self, ns, [&](store::Kelno& s) { return store::set_anon_policy(s, ns, policy_json); });
  });
}

PyObject* kelno_clear_anon_policy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("clear_anon_policy", kClearNames, 1, args, kwargs));
    KELNO_TRY(std::string ns, nfc_text_arg(a[0], "ns"));
    return admin_store_call(self, ns, [&](store::Kelno& s) { return store::clear_anon_policy(s, ns); });
  });
}

// A damaged row fails the listing for every caller, whatever they may read.
PyObject* kelno_anon_policies(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY_VOID(bind_args("anon_policies", std::array<std::string_view, 0>{}, 0, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    const cal::KelnoFacade& facade = *handle->facade;
    auto listed = without_gil([&] { return facade.with_store([](store::Kelno& s) { return store::anon_policies(s); }); });
    if (!listed) return std::unexpected(err(listed.error()));
    const core::AuthzSet rights = facade.rights();
    core::Json out = core::Json::array();
    for (const auto& [ns, policy] : *listed) {
      if (!rights.check(core::Verb::Read, ns)) continue;
      out.push_back(core::Json{{"ns", ns}, {"policy", listing_value(policy)}});
    }
    return py_str(core::write_sorted(out));
  });
}

PyObject* kelno_set_anonymize_egress_floor(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("set_anonymize_egress_floor", kFloorNames, 1, args, kwargs));
    KELNO_TRY(bool on, bool_arg(a[0], "on", false));
    KELNO_TRY(auto handle, borrow_handle(self));
    const cal::KelnoFacade& facade = *handle->facade;
    auto set = without_gil([&] { return facade.set_anonymize_egress_floor(on); });
    if (!set) return std::unexpected(err(set.error()));
    return resync_after_change(*handle);
  });
}

PyObject* kelno_anonymize_egress_floor(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY_VOID(bind_args("anonymize_egress_floor", std::array<std::string_view, 0>{}, 0, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    const cal::KelnoFacade& facade = *handle->facade;
    const bool on = without_gil([&] { return facade.anonymize_egress_floor(); });
    return PyBool_FromLong(on ? 1 : 0);
  });
}

}  // namespace kelno::py
