// The loop methods of kelno.Kelno: loop_run, the status reads, the
// recommendation listings and the review verbs. Arguments are read and the
// texts that can be checked early are parsed while the interpreter lock is
// held; all loop work runs with it released, on a fresh engine per call.
#include <array>
#include <optional>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "core/json/json_writer.hpp"
#include "loop/engine/gates.hpp"
#include "loop_adapter/loop_surface.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/host_decide.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"

namespace kelno::py {
namespace {

using loop_adapter::SurfaceError;
using loop_adapter::SurfaceResult;

// Positions match the a[0] to a[11] reads in kelno_loop_run: "min_new" is 0, "full_sweep" is 8 and
// "key_env" is 11. All are optional, as the required count there is 0.
constexpr std::array<std::string_view, 12> kLoopRunNames = {
    "min_new",      "min_new_errors", "if_stale",  "model",  "llm_cmd",  "ground_model",
    "ground_cmd",   "analyzer_cmd",   "full_sweep", "policy", "base_url", "key_env"};
constexpr std::array<std::string_view, 1> kFilterNames = {"filter"};
constexpr std::array<std::string_view, 1> kRecommendationNames = {"hash"};
// This array and kDismissNames must keep the same length: review_method picks between them with a
// conditional expression, which needs both to have one type. Only the second name differs.
constexpr std::array<std::string_view, 3> kApproveNames = {"hash", "because", "scopes"};
constexpr std::array<std::string_view, 3> kDismissNames = {"hash", "why", "scopes"};
// Here "scopes" sits at index 3, after "allow_destructive", and not at index 2 as in the two
// review lists.
constexpr std::array<std::string_view, 5> kApplyNames = {"hash", "because", "allow_destructive", "scopes",
                                                         "gating_run"};
constexpr std::array<std::string_view, 2> kRollbackNames = {"hash", "because"};

// Turns either kind of surface error into a Failure: plain text becomes a message, and any other
// alternative goes to err. A new alternative in SurfaceError therefore needs an err overload that
// takes it, or this stops compiling.
Failure surface_failure(const SurfaceError& error) {
  return std::visit(
      [](const auto& e) -> Failure {
        // The decay is needed because e is a const reference; without it the comparison with
        // std::string would never hold and text errors would go to err.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::string>) {
          return err_message(e);
        } else {
          return err(e);
        }
      },
      error);
}

// Bridges the adapter's result type to the one KELNO_TRY passes on inside guarded lambdas. Callers
// wrap it around without_gil, so the failure is converted after the lock has been taken back.
template <class T>
PyResult<T> surfaced(SurfaceResult<T> result) {
  if (!result) return std::unexpected(surface_failure(result.error()));
  // A void result has no value to move out, so the other branch must be discarded at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Keeps "not given" apart from zero: an omitted argument or None gives an empty optional, 0 gives
// 0, and -1 is refused.
PyResult<std::optional<std::uint64_t>> count_arg(PyObject* value, std::string_view name) {
  if (value == nullptr || value == Py_None) return std::optional<std::uint64_t>();
  KELNO_TRY(std::int64_t n, int64_arg(value, name));
  // Must come before the cast, which would turn -1 into 18446744073709551615. Since the value is
  // read as a signed 64-bit integer, the largest count accepted is 9223372036854775807.
  if (n < 0) return std::unexpected(err_message(std::string(name) + " must be a non-negative integer"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
}

// Does no checking of its own. Callers build it only after the verb has succeeded, and the hash is
// the caller's text echoed back.
std::string status_object(const std::string& hash, std::string_view status) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object().key("hash").string(hash).key("status").string(status).end_object();
  return out;
}

// The status reads take no arguments.
template <class Read>
PyObject* read_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, Read read) {
  // Shared body of the three status reads. The read callable gets only the facade and runs without
  // the interpreter lock, so it must not touch Python objects.
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args(name, kNoNames, 0, args, kwargs));
    (void)a;
    const cal::KelnoFacade& facade = *handle->facade;
    KELNO_TRY(std::string out, surfaced(without_gil([&] { return read(facade); })));
    return py_str(out);
  });
}

// Shared body of approve and dismiss. The reject flag chooses the method name for binding, the
// argument list, the decision and the reported status, so these choices must stay in step.
PyObject* review_method(PyObject* self, PyObject* args, PyObject* kwargs, bool reject) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    const char* name = reject ? "dismiss_recommendation" : "approve_recommendation";
    KELNO_TRY(auto a, bind_args(name, reject ? kDismissNames : kApproveNames, 2, args, kwargs));
    KELNO_TRY(std::string hash, text_arg(a[0], "hash"));
    KELNO_TRY(std::string because, text_arg(a[1], reject ? "why" : "because"));
    KELNO_TRY(auto scopes_text, optional_text_arg(a[2], "scopes"));
    // Parsed while the lock is still held, so scopes that cannot be read are refused before
    // review_verb is reached.
    auto scopes = loop_adapter::parse_scopes(scopes_text);
    if (!scopes) return std::unexpected(err_message(scopes.error()));
    const cal::KelnoFacade& facade = *handle->facade;
    const std::string actor = handle->actor;
    const auto decision = reject ? loop::ReviewDecision::Reject : loop::ReviewDecision::Approve;
    // The verb returns no value; success just lets control go on to the status text below.
    KELNO_TRY_VOID(surfaced(without_gil(
        [&] { return loop_adapter::review_verb(facade, actor, hash, decision, because, *scopes); })));
    return py_str(status_object(hash, reject ? "rejected" : "approved"));
  });
}

}  // namespace

// Collects the run's settings into one LoopRunArgs, runs the loop with the interpreter lock
// released and returns the written result as text. Options left out stay empty, so the adapter can
// tell them from given ones.
PyObject* kelno_loop_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("loop_run", kLoopRunNames, 0, args, kwargs));
    loop_adapter::LoopRunArgs run;
    KELNO_TRY(run.min_new, count_arg(a[0], "min_new"));
    KELNO_TRY(run.min_new_errors, count_arg(a[1], "min_new_errors"));
    // Read as text first and parsed apart from the other bounds. Unlike a negative min_new, text
    // that cannot be parsed does not end the call.
    KELNO_TRY(auto if_stale, optional_text_arg(a[2], "if_stale"));
    // An unreadable bound is as if none were given.
    if (if_stale) run.if_stale_ms = loop::parse_if_stale(*if_stale);
    KELNO_TRY(run.model, optional_text_arg(a[3], "model"));
    KELNO_TRY(run.llm_cmd, optional_text_arg(a[4], "llm_cmd"));
    KELNO_TRY(run.ground_model, optional_text_arg(a[5], "ground_model"));
    KELNO_TRY(run.ground_cmd, optional_text_arg(a[6], "ground_cmd"));
    KELNO_TRY(run.analyzer_cmd, optional_text_arg(a[7], "analyzer_cmd"));
    KELNO_TRY(run.full_sweep, bool_arg(a[8], "full_sweep", false));
    // The Python argument is called "policy", but it is stored as a path and not as the policy's
    // content.
    KELNO_TRY(run.policy_path, optional_text_arg(a[9], "policy"));
    KELNO_TRY(run.base_url, optional_text_arg(a[10], "base_url"));
    KELNO_TRY(run.key_env, optional_text_arg(a[11], "key_env"));
    const cal::KelnoFacade& facade = *handle->facade;
    const std::string actor = handle->actor;
    const std::string ns = handle->ns;
    // The return type is spelled out because the lambda returns both an unexpected error and a
    // string, from which no single type could be deduced.
    KELNO_TRY(std::string out, surfaced(without_gil([&]() -> SurfaceResult<std::string> {
                // Set before loop_run, which receives the flag as part of run. It is worked out on
                // each call from the facade and the handle's namespace; the caller has no argument
                // for it.
                run.pseudonymize_egress = egress_may_apply(facade, ns);
                auto ran = loop_adapter::loop_run(facade, actor, run);
                if (!ran) return std::unexpected(std::move(ran.error()));
                // The result is turned into text here so that this work also happens with the lock
                // released.
                return loop::write_run_result(*ran);
              })));
    return py_str(out);
  });
}

// The name given here is the one bind_args receives, so it should match the Python method name.
// The same holds for the two reads below.
PyObject* kelno_loop_health(PyObject* self, PyObject* args, PyObject* kwargs) {
  return read_method(self, args, kwargs, "loop_health", loop_adapter::loop_health);
}

PyObject* kelno_loop_outcomes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return read_method(self, args, kwargs, "loop_outcomes", loop_adapter::loop_outcomes);
}

PyObject* kelno_loop_analyzers(PyObject* self, PyObject* args, PyObject* kwargs) {
  return read_method(self, args, kwargs, "loop_analyzers", loop_adapter::loop_analyzers);
}

PyObject* kelno_recommendations(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("recommendations", kFilterNames, 0, args, kwargs));
    KELNO_TRY(auto text, optional_text_arg(a[0], "filter"));
    // Receives the optional itself, so an omitted filter is handled by the parser and not here. A
    // filter it refuses never reaches the listing.
    auto filter = loop_adapter::parse_listing_filter(text);
    if (!filter) return std::unexpected(err_message(filter.error()));
    const cal::KelnoFacade& facade = *handle->facade;
    KELNO_TRY(std::string out,
              surfaced(without_gil([&] { return loop_adapter::recommendations_json(facade, *filter); })));
    return py_str(out);
  });
}

PyObject* kelno_recommendation(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("recommendation", kRecommendationNames, 1, args, kwargs));
    KELNO_TRY(std::string hash, text_arg(a[0], "hash"));
    const cal::KelnoFacade& facade = *handle->facade;
    // The hash is handed on as the text given, with no format check at this level.
    KELNO_TRY(std::string out, surfaced(without_gil([&] { return loop_adapter::recommendation_json(facade, hash); })));
    return py_str(out);
  });
}

// The flag false selects approval, whose reason argument is "because"; dismissal passes true and
// names it "why".
PyObject* kelno_approve_recommendation(PyObject* self, PyObject* args, PyObject* kwargs) {
  return review_method(self, args, kwargs, false);
}

PyObject* kelno_dismiss_recommendation(PyObject* self, PyObject* args, PyObject* kwargs) {
  return review_method(self, args, kwargs, true);
}

// Needs a hash and a reason. Scopes are parsed before the lock is released, and allow_destructive
// is false unless the caller sets it.
PyObject* kelno_apply_recommendation(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("apply_recommendation", kApplyNames, 2, args, kwargs));
    KELNO_TRY(std::string hash, text_arg(a[0], "hash"));
    KELNO_TRY(std::string because, text_arg(a[1], "because"));
    KELNO_TRY(bool allow_destructive, bool_arg(a[2], "allow_destructive", false));
    KELNO_TRY(auto scopes_text, optional_text_arg(a[3], "scopes"));
    KELNO_TRY(auto gating_run, optional_text_arg(a[4], "gating_run"));
    auto scopes = loop_adapter::parse_scopes(scopes_text);
    if (!scopes) return std::unexpected(err_message(scopes.error()));
    const cal::KelnoFacade& facade = *handle->facade;
    const std::string actor = handle->actor;
    // A view into gating_run, which therefore has to outlive the apply call; both are locals of
    // this lambda. The test below is for presence, so an empty text would still count as given.
    std::optional<std::string_view> run;
    if (gating_run) run = *gating_run;
    KELNO_TRY(loop::AppliedRecord applied, surfaced(without_gil([&] {
                return loop_adapter::apply_verb(facade, actor, hash, because, allow_destructive, *scopes, run);
              })));
    std::string out;
    core::JsonTextWriter w(out);
    // Of the applied record, only the rollbackable flag is reported, for example
    // {"hash":"ab12","rollbackable":true} for the hash text "ab12".
    w.begin_object().key("hash").string(hash).key("rollbackable").boolean(applied.rollbackable).end_object();
    return py_str(out);
  });
}

// Takes no scopes, unlike approve, dismiss and apply: only the handle's actor, the hash and the
// reason go to the verb.
PyObject* kelno_rollback_recommendation(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("rollback_recommendation", kRollbackNames, 2, args, kwargs));
    KELNO_TRY(std::string hash, text_arg(a[0], "hash"));
    KELNO_TRY(std::string because, text_arg(a[1], "because"));
    const cal::KelnoFacade& facade = *handle->facade;
    const std::string actor = handle->actor;
    KELNO_TRY_VOID(
        surfaced(without_gil([&] { return loop_adapter::rollback_verb(facade, actor, hash, because); })));
    return py_str(status_object(hash, "rolled_back"));
  });
}

}  // namespace kelno::py
