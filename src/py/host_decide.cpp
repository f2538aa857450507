/*
 * Chooses between the bare decision chain and a pseudonymizing wrapper, and keeps the store's
 * reranker slot matched to that choice. egress_may_apply gives the verdict, egress_decider acts on
 * it, and sync_decision_reranker installs the result. The wrapper is fixed at installation, so a
 * policy change takes effect there only through resync_decision_reranker.
 */
#include "py/host_decide.hpp"

#include <mutex>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "llm/decide/pseudonymizing_decider.hpp"
#include "py/err.hpp"
#include "py/py_embed.hpp"
#include "store/kelno.hpp"
#include "store/recall/backend_install.hpp"
#include "store/recall/decision_rerank.hpp"

namespace kelno::py {
namespace {

bool anonymizing_mode(const std::string& mode) { return mode == "egress" || mode == "ingress" || mode == "both"; }

}  // namespace

bool egress_may_apply(const cal::KelnoFacade& facade, const std::string& ns) {
  // Answers before the store is entered when the principal may not read the namespace.
  if (!facade.check_verb(core::Verb::Read, ns)) return true;
  auto applies = facade.with_store([&](store::Kelno& s) -> core::Result<bool> {
    const store::AnonGate& gate = s.anon();
    if (gate.policy_error || gate.egress_floor) return true;
    // Looks at every declared policy, not just the one for `ns`: one in mode "ingress" elsewhere
    // is enough to wrap.
    for (const auto& [name, policy] : gate.policies) {
      if (anonymizing_mode(policy.mode)) return true;
    }
    KELNO_TRY(auto effective, gate.effective(ns));
    return effective.has_value() && anonymizing_mode(effective->mode);
  });
  // An error inside the callback, such as from gate.effective, also counts as yes.
  return !applies || *applies;
}

namespace {

void install_reranker(const cal::KelnoFacade& facade, std::shared_ptr<store::RerankBackend> backend) {
  facade.with_store([&](store::Kelno& s) {
    store::set_reranker(s, std::move(backend));
    return 0;
  });
}

}  // namespace

core::decide::DecideResult<SharedDecider> egress_decider(const cal::KelnoFacade& facade, const std::string& ns,
                                                         SharedDecider chain) {
  if (!egress_may_apply(facade, ns)) return chain;
  auto wrapper = llm::decide::PseudonymizingDecider::around(std::move(chain));
  if (!wrapper) {
    return std::unexpected(
        core::decide::DecideError::pseudonymization("pseudonymize state: " + wrapper.error().to_string()));
  }
  return SharedDecider(std::move(*wrapper));
}

PyResult<void> sync_decision_reranker(const cal::KelnoFacade& facade, const std::string& ns, HostDecide& host) {
  if (host.rerank_cmd_installed) return {};
  if (host.chain) {
    // The decider is built and the Admin right checked before the slot is touched, so either
    // failure leaves the old reranker and flag in place.
    auto backend = egress_decider(facade, ns, host.chain);
    if (!backend) return std::unexpected(err(backend.error()));
    if (auto allowed = facade.check_verb(core::Verb::Admin, "*"); !allowed) return std::unexpected(err(allowed.error()));
    install_reranker(facade, std::make_shared<store::DecisionRerank>(std::move(*backend)));
    host.decision_rerank_installed = true;
  } else if (host.decision_rerank_installed) {
    if (auto allowed = facade.check_verb(core::Verb::Admin, "*"); !allowed) return std::unexpected(err(allowed.error()));
    // Later recalls then fail their rerank step and keep fusion order.
    install_reranker(facade, std::make_shared<NoRerank>());
    // Cleared only after the replacement, so a refused Admin check lets a later call try again.
    host.decision_rerank_installed = false;
  }
  return {};
}

PyResult<void> resync_decision_reranker(KelnoHandle& handle) {
  HostDecide& host = handle.host_decide;
  std::lock_guard lock(host.mu);
  // Without a chain there is nothing to wrap afresh; swapping in NoRerank is left to a direct
  // sync.
  if (!host.decision_rerank_installed || !host.chain) return {};
  return sync_decision_reranker(*handle.facade, handle.ns, host);
}

}  // namespace kelno::py
