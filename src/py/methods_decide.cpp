// The decision methods: set_decider installs the host's decision backend
// chain in the handle (host configuration, never written into the memory),
// decide asks it typed questions about a state.
//
// Installing a chain also makes it the store's recall reranker, unless a
// command reranker owns that slot; clearing the chain takes it out again.
// Each decide call gets its own pseudonymizing wrapper where egress
// anonymization may apply (host_decide.hpp).
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/decide/decision_backend.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "llm/decide/chain.hpp"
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

using core::decide::DecideError;

constexpr std::array<std::string_view, 3> kSetDeciderNames = {"spec", "cmd", "timeout_ms"};
constexpr std::array<std::string_view, 2> kDecideNames = {"state", "questions"};

constexpr std::string_view kNoChain =
    "no decision backend: call set_decider(...) or set KELNO_DECIDE / KELNO_DECIDE_CMD and call set_decider()";

core::decide::DecideResult<std::optional<SharedDecider>> build_chain(const std::optional<std::string>& spec,
                                                                     const std::optional<std::string>& cmd,
                                                                     std::optional<std::uint64_t> timeout_ms) {
  using llm::decide::resolve_chain;
  auto ms = [](std::uint64_t v) {
    constexpr auto kMax = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()).count());
    return std::chrono::nanoseconds(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(v, kMax))));
  };
  if (spec || cmd) {
    const auto timeout = timeout_ms ? ms(*timeout_ms) : std::chrono::nanoseconds(llm::decide::kDefaultDecideTimeout);
    return resolve_chain(spec ? std::optional<std::string_view>(*spec) : std::nullopt,
                         cmd ? std::optional<std::string_view>(*cmd) : std::nullopt, timeout);
  }
  if (timeout_ms) {
    const auto env_spec = llm::decide::env_lookup("KELNO_DECIDE");
    const auto env_cmd = llm::decide::env_lookup("KELNO_DECIDE_CMD");
    return resolve_chain(env_spec ? std::optional<std::string_view>(*env_spec) : std::nullopt,
                         env_cmd ? std::optional<std::string_view>(*env_cmd) : std::nullopt, ms(*timeout_ms));
  }
  return llm::decide::env_chain();
}

}  // namespace

PyObject* kelno_set_decider(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("set_decider", kSetDeciderNames, 0, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::optional<std::string> spec, optional_text_arg(a[0], "spec"));
    KELNO_TRY(std::optional<std::string> cmd, optional_text_arg(a[1], "cmd"));
    std::optional<std::uint64_t> timeout_ms;
    if (a[2] != nullptr && a[2] != Py_None) {
      KELNO_TRY(timeout_ms, uint64_arg(a[2], "timeout_ms"));
    }
    const cal::KelnoFacade& facade = *handle->facade;
    HostDecide& host = handle->host_decide;
    std::optional<Failure> failure;
    without_gil([&] {
      // Refused before any variable is read or any key looked up.
      if (auto allowed = facade.check_verb(core::Verb::Admin, "*"); !allowed) {
        failure = err(allowed.error());
        return;
      }
      auto chain = build_chain(spec, cmd, timeout_ms);
      if (!chain) {
        failure = err(chain.error());
        return;
      }
      std::lock_guard lock(host.mu);
      // A decide already in flight keeps the chain it copied.
      host.chain = chain->value_or(nullptr);
      // The new chain stays stored even when the reranker cannot follow it.
      if (auto synced = sync_decision_reranker(facade, handle->ns, host); !synced) failure = std::move(synced).error();
    });
    if (failure) return std::unexpected(std::move(*failure));
    Py_RETURN_NONE;
  });
}

PyObject* kelno_decide(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("decide", kDecideNames, 2, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string state_text, text_arg(a[0], "state"));
    KELNO_TRY(std::string questions_text, text_arg(a[1], "questions"));
    const cal::KelnoFacade& facade = *handle->facade;
    HostDecide& host = handle->host_decide;
    const std::string ns = handle->ns;
    auto answer = without_gil([&]() -> core::decide::DecideResult<std::string> {
      SharedDecider chain;
      {
        std::lock_guard lock(host.mu);
        chain = host.chain;
      }
      if (!chain) return std::unexpected(DecideError::not_configured(std::string(kNoChain)));
      KELNO_TRY(SharedDecider backend, egress_decider(facade, ns, std::move(chain)));
      // A text that is not a JSON string, array or object is the state itself.
      core::Json state;
      if (auto parsed = core::parse_json(state_text);
          parsed && (parsed->is_string() || parsed->is_array() || parsed->is_object())) {
        state = std::move(*parsed);
      } else {
        state = state_text;
      }
      auto parsed = core::parse_json(questions_text);
      if (!parsed) return std::unexpected(DecideError::invalid_question("`questions` is not JSON: " + parsed.error().to_string()));
      KELNO_TRY(auto questions, core::decide::questions_from_wire(*parsed));
      core::decide::DecideRequest request{std::move(state), std::move(questions), std::nullopt};
      KELNO_TRY(auto decision, backend->decide(request));
      return core::write_sorted(decision.to_json());
    });
    if (!answer) return std::unexpected(err(answer.error()));
    return py_str(*answer);
  });
}

}  // namespace kelno::py
