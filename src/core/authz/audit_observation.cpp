/*
 * Builds the record of one sensitive action and then ties it to the record before it.
 * audit_observation copies the actor, verb and target into a fresh observation and puts the
 * details into its context object. chain_audit_observation writes the position and the link into
 * that same object, so it has to run second. The two numbers called seq are unrelated: one comes
 * from the process counter, the other from the caller.
 */
#include "core/authz/audit_observation.hpp"

#include <array>
#include <atomic>

namespace kelno::core {
namespace {

std::atomic<std::uint64_t> g_audit_sequence{0};

}  // namespace

std::string_view observer_kind(std::string_view actor) {
  static constexpr std::array<std::string_view, 5> kAgentPrefixes{"agent:", "bot:", "job:", "svc:", "engine:"};
  for (std::string_view prefix : kAgentPrefixes)
    if (actor.starts_with(prefix)) return "agent";
  return "human";
}

Observation audit_observation(std::string_view actor, std::string_view verb, std::string_view target,
                              const std::optional<std::string>& because, std::uint64_t erased,
                              std::int64_t now_ms, std::string_view subject_ref) {
  // Relaxed order is enough because only the uniqueness of the number counts. Two records made in
  // millisecond 1000 still differ, as "tier2:1000:4" and "tier2:1000:5".
  const std::uint64_t seq = g_audit_sequence.fetch_add(1, std::memory_order_relaxed);
  Observation o{std::string(actor), std::string(observer_kind(actor))};
  o.subject = std::string(target);
  o.object = std::string(verb);
  o.frame_id = "tier2:" + std::to_string(now_ms) + ":" + std::to_string(seq);
  GrainCommon& c = o.common();
  c.namespace_ = std::string(kAuditNamespace);
  c.created_at = now_ms;
  c.confidence = 0.0;
  c.context = nlohmann::json{{"audit", "tier2"},
                             {"verb", verb},
                             {"target", target},
                             {"because", because.value_or("")},
                             {"grains_erased", erased},
                             {"subject_ref", subject_ref}};
  return o;
}

void chain_audit_observation(Observation& observation, const std::optional<std::string>& previous,
                             std::uint64_t seq) {
  GrainCommon& c = observation.common();
  if (previous) c.derived_from = *previous;
  if (!c.context || !c.context->is_object()) return;
  (*c.context)["seq"] = seq;
  if (previous)
    (*c.context)["previous_audit"] = *previous;
  else
    (*c.context)["chain_root"] = true;
}

}  // namespace kelno::core
