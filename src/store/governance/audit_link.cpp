/*
 * Reads a decoded record as a chain link, giving none unless the type, the namespace, a place and
 * either a predecessor or a root mark are all there. It passes on previous_audit and derived_from
 * as found, even when they differ; the chain checker compares them.
 */
#include "store/governance/audit_link.hpp"

#include "core/authz/audit_observation.hpp"
#include "core/grain/grain_type.hpp"

namespace kelno::store {

std::optional<AuditLink> audit_link(const core::DeserializedGrain& record) {
  if (record.grain_type != core::GrainType::Observation || record.get_str("namespace") != core::kAuditNamespace)
    return std::nullopt;
  const nlohmann::json* context = record.find("context");
  if (context == nullptr || !context->is_object()) return std::nullopt;
  auto seq = context->find("seq");
  if (seq == context->end() || !seq->is_number_integer()) return std::nullopt;
  // A JSON integer may be held as signed or unsigned. A negative one is refused because -1 read as
  // an unsigned 64-bit value would become the largest possible place.
  if (!seq->is_number_unsigned() && seq->get<std::int64_t>() < 0) return std::nullopt;
  std::optional<std::string> previous;
  bool root = false;
  if (auto p = context->find("previous_audit"); p != context->end() && p->is_string()) previous = p->get<std::string>();
  if (auto r = context->find("chain_root"); r != context->end() && r->is_boolean()) root = r->get<bool>();
  if (!previous && !root) return std::nullopt;
  std::optional<std::string> derived_from;
  if (auto d = record.get_str("derived_from")) derived_from = std::string(*d);
  AuditLink link{seq->get<std::uint64_t>(), record.hash, std::move(previous), std::move(derived_from), root, {}};
  if (auto imported = context->find(kImportedChainMember); imported != context->end() && imported->is_object()) {
    if (auto newest = imported->find("newest"); newest != imported->end() && newest->is_string())
      link.imported_newest = newest->get<std::string>();
  }
  return link;
}

}  // namespace kelno::store
