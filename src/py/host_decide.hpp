#pragma once
// How the handle hands its decision chain to those who ask through it: the
// host's own decide calls and the store's recall reranker (and the runs of
// the agent API). Where egress anonymization may apply to the session
// namespace, each of them gets a pseudonymizing wrapper of its own around
// the chain, so a decision request never leaves with the state in the
// clear. All of these run with the interpreter lock released.
#include <memory>
#include <string>

#include "core/decide/decision_backend.hpp"
#include "py/failure.hpp"
#include "py/kelno_handle.hpp"

namespace kelno::py {

using SharedDecider = std::shared_ptr<const core::decide::DecisionBackend>;

// Whether egress anonymization may apply to what leaves for `ns`. Fails
// closed: a principal that may not read the namespace, any declared policy
// that anonymizes, the egress floor, or a policy that cannot be read all
// answer yes.
bool egress_may_apply(const cal::KelnoFacade& facade, const std::string& ns);

// The chain itself, or a new wrapper around it. Fails closed: a principal
// that may not read the namespace, any declared policy that anonymizes, the
// egress floor, or a policy that cannot be read all mean "wrap".
core::decide::DecideResult<SharedDecider> egress_decider(const cal::KelnoFacade& facade, const std::string& ns,
                                                         SharedDecider chain);

// Puts the store's reranker slot in step with the stored chain: a decision
// reranker over the (possibly wrapped) chain while one is stored, NoRerank
// once it is cleared, and nothing at all while a command reranker owns the
// slot. Called with `host.mu` held; on failure the slot and flags are as
// they were.
PyResult<void> sync_decision_reranker(const cal::KelnoFacade& facade, const std::string& ns, HostDecide& host);

// After a change to what egress anonymization applies: replaces an installed
// decision reranker with a fresh one, wrapped or not as the new state asks.
// Takes `host_decide.mu` itself; does nothing when no decision reranker is
// installed.
PyResult<void> resync_decision_reranker(KelnoHandle& handle);

}  // namespace kelno::py
