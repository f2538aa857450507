#include "cal/facade/destruction_audit.hpp"

#include <chrono>

#include "store/governance/audit_observation.hpp"

namespace kelno::cal {

std::int64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

store::ErasureAudit destruction_audit(std::string actor, std::string action, std::string target,
                                      std::optional<std::string> because) {
  return [actor = std::move(actor), action = std::move(action), target = std::move(target),
          because = std::move(because)](std::uint64_t erased, const std::optional<store::HoldRecord>& overridden) {
    std::optional<std::string_view> reason;
    if (because) reason = *because;
    core::Observation record = store::audit_observation(actor, action, target, reason, erased, system_now_ms());
    auto& context = record.common().context;
    if (overridden && context && context->is_object()) {
      (*context)["hold_overridden"] = nlohmann::json{
          {"ns", overridden->ns}, {"placed_by", overridden->placed_by}, {"because", overridden->because}};
    }
    return record;
  };
}

core::Observation hold_refusal_record(std::string_view actor, std::string_view action, std::string_view target,
                                      std::string_view refusal) {
  return store::audit_observation(actor, std::string(action) + ".refused", target, refusal, 0, system_now_ms());
}

}  // namespace kelno::cal
