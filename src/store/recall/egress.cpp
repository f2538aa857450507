#include "store/recall/egress.hpp"

#include <mutex>

#include "store/kelno.hpp"

namespace kelno::store {

namespace {

struct RewriterSlot {
  std::mutex mu;
  EgressRewriter rewriter;
};

RewriterSlot& slot() {
  static RewriterSlot s;
  return s;
}

}  // namespace

void install_egress_rewriter(EgressRewriter rewriter) {
  std::lock_guard lock(slot().mu);
  slot().rewriter = std::move(rewriter);
}

bool egress_engaged(Kelno& store) {
  const AnonGate& gate = store.anon();
  return !gate.policies.empty() || gate.warning.has_value();
}

core::Result<void> egress_exit(Kelno& store, std::optional<std::string_view> ns,
                               std::vector<core::DeserializedGrain>& grains) {
  if (!egress_engaged(store)) return {};
  if (auto& warning = store.anon().warning) return std::unexpected(core::KelnoError::validation(*warning));
  EgressRewriter rewriter;
  {
    std::lock_guard lock(slot().mu);
    rewriter = slot().rewriter;
  }
  if (!rewriter) {
    return std::unexpected(core::KelnoError::validation(
        "anonymization policies are declared on this memory but no egress rewriter is available; "
        "refusing to return grains unrewritten"));
  }
  return rewriter(store, ns, grains);
}

core::Result<void> egress_one(Kelno& store, std::optional<std::string_view> ns,
                              core::DeserializedGrain& grain) {
  if (!egress_engaged(store)) return {};
  std::vector<core::DeserializedGrain> one;
  one.push_back(std::move(grain));
  auto r = egress_exit(store, ns, one);
  grain = std::move(one.front());
  return r;
}

}  // namespace kelno::store
