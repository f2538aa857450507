/*
 * Builds the observation that records an audited action and then ties it into the chain.
 * audit_observation fills in the record and its context object, and chain_audit_observation adds
 * the place and the predecessor's address to that same context, so it has to run second.
 */
#include "store/governance/audit_observation.hpp"

#include <array>
#include <atomic>

namespace kelno::store {

namespace {

std::atomic<std::uint64_t>& audit_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

}  // namespace

std::string_view observer_kind(std::string_view actor) {
  static constexpr std::array<std::string_view, 5> kAgentPrefixes = {"agent:", "bot:", "job:", "svc:", "engine:"};
  // The match is case-sensitive: "job:nightly" is an agent, while "Job:nightly" and an empty actor
  // are human.
  for (std::string_view prefix : kAgentPrefixes) {
    if (actor.starts_with(prefix)) return "agent";
  }
  return "human";
}

core::Observation audit_observation(std::string_view actor, std::string_view verb, std::string_view target,
                                    std::optional<std::string_view> because, std::uint64_t erased,
                                    std::int64_t now_ms) {
  // The counter keeps frame ids apart within one process when records share a millisecond, as in
  // "tier2:1000:4" and "tier2:1000:5". Relaxed order suffices because only the distinct number
  // matters.
  const std::uint64_t n = audit_counter().fetch_add(1, std::memory_order_relaxed);
  core::Observation record(std::string(actor), std::string(observer_kind(actor)));
  record.subject = std::string(target);
  record.object = std::string(verb);
  record.frame_id = "tier2:" + std::to_string(now_ms) + ":" + std::to_string(n);
  core::GrainCommon& common = record.common();
  common.namespace_ = std::string(kAuditNamespace);
  common.created_at = now_ms;
  common.confidence = 0.0;
  common.context = nlohmann::json{{"audit", "tier2"},
                                  {"verb", std::string(verb)},
                                  {"target", std::string(target)},
                                  {"because", std::string(because.value_or(""))},
                                  {"grains_erased", erased},
                                  {"subject_ref", "sha256-64/hex"}};
  return record;
}

void chain_audit_observation(core::Observation& record, const std::optional<std::string>& previous,
                             std::uint64_t seq) {
  core::GrainCommon& common = record.common();
  if (previous) common.derived_from = *previous;
  // Without a context object no place is written, and audit_link then does not read the record as
  // chained.
  if (!common.context || !common.context->is_object()) return;
  nlohmann::json& context = *common.context;
  context["seq"] = seq;
  if (previous) {
    context["previous_audit"] = *previous;
  } else {
    context["chain_root"] = true;
  }
}

}  // namespace kelno::store
