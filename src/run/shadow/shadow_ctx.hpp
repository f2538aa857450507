#pragma once
// Shadow replay: what a past run would have done under a plan, with zero
// effects. The run's journal answers every effect the step machine asks for
// by its journal key; nothing is dispatched and nothing is written. In the
// "pure" mode, effects of nodes bound to pure wasm32-kelno modules are run
// again in the host's sandbox instead, since such a module is deterministic
// by construction.
//
// One replay: setup (incumbent manifest, journal, candidate manifest, step
// environment), then cycles of stepping and answering, ending finished, out
// of support (an effect or ask the journal does not answer), stuck (asks
// nobody answered) or not terminated (100000 cycles). Every store read takes
// the facade's lock for that one read.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/grain/workflow.hpp"
#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/manifest/run_manifest.hpp"
#include "run/shadow/report.hpp"
#include "run_core/plan_graph.hpp"
#include "run_core/run_error.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::run::shadow {

inline constexpr std::size_t kMaxReplayCycles = 100000;

// A stored Workflow by address, or the body of an unstored draft.
struct ShadowCandidate {
  struct Stored {
    core::Hash hash;
  };
  struct Draft {
    core::Json body;
  };
  using Variant = std::variant<Stored, Draft>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, ShadowCandidate> && std::is_constructible_v<Variant, V>)
  ShadowCandidate(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  Variant value;
};

using RunRef = std::pair<std::string, std::string>;  // run id, namespace

struct ShadowCtx {
  std::shared_ptr<const cal::KelnoFacade> store;
  std::string principal;  // under whom the candidate manifest is resolved
  std::shared_ptr<const executor::HostToolExecutor> executor;  // re-execution only
  bool reexecute = false;

  // `candidate` is the plan's address (for a draft, the address it would
  // have if stored); `draft_body` only for an unstored draft.
  run_core::RunResult<ShadowPlanRun> shadow_one(std::string_view run_id, std::string_view ns,
                                                const run_core::PlanGraph& plan, const core::Hash& candidate,
                                                const std::optional<core::Json>& draft_body) const;

  // Every run in the given order; the first failed replay fails the call.
  run_core::RunResult<ShadowPlanReport> shadow_plan(const std::vector<RunRef>& runs,
                                                    const ShadowCandidate& candidate) const;
};

// Why a dispatch of the node pinned as `pin` (none when nothing is pinned
// for it) is answered from the journal rather than re-executed; none when it
// is re-executed.
std::optional<std::string> why_not_reexecuted(const manifest::PinnedTool* pin, const ShadowCtx& ctx);

// Past runs of a plan, newest first, from the harness link facts; runs whose
// manifest cannot be loaded are skipped.
run_core::RunResult<std::vector<RunRef>> runs_of_plan(const cal::KelnoFacade& store,
                                                      const std::optional<std::string>& ns_filter,
                                                      std::string_view plan_hash, std::size_t limit);

// A draft body read into an unstored Workflow; every refusal is RUN-E019.
run_core::RunResult<core::Workflow> workflow_from_body(const core::Json& body);

}  // namespace kelno::run::shadow
