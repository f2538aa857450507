#include "store/governance/audit_chain_check.hpp"

#include <algorithm>

#include "core/authz/audit_observation.hpp"
#include "core/grain/grain_type.hpp"
#include "store/governance/append_audit.hpp"

namespace kelno::store {
namespace {

// The place and address text the head names, read as the appender reads
// it (the place is the one before the slot it would give the next record);
// none when it names no place.
std::optional<std::pair<std::uint64_t, std::string>> head_link(const std::optional<std::string>& head) {
  if (!head) return std::nullopt;
  auto slot = next_audit_slot(head);
  if (!slot || !slot->second) return std::nullopt;
  return std::pair{slot->first - 1, std::move(*slot->second)};
}

std::string at_record(std::uint64_t seq, std::string_view why) {
  return "record " + std::to_string(seq) + ": " + std::string(why);
}

}  // namespace

AuditChainCheck::AuditChainCheck(std::optional<std::string> head) : head_(std::move(head)) {
  if (auto link = head_link(head_)) {
    head_seq_ = link->first;
    head_address_ = std::move(link->second);
  }
}

void AuditChainCheck::note(const core::DeserializedGrain& record) {
  if (record.get_str("namespace") != core::kAuditNamespace) return;
  const nlohmann::json* context = record.find("context");
  if (context == nullptr || !context->is_object()) return;
  auto seq = context->find("seq");
  if (seq == context->end() || !seq->is_number_integer()) return;
  if (!seq->is_number_unsigned() && seq->get<std::int64_t>() < 0) return;
  std::optional<std::string> previous;
  bool root = false;
  if (auto p = context->find("previous_audit"); p != context->end() && p->is_string()) previous = p->get<std::string>();
  if (auto r = context->find("chain_root"); r != context->end() && r->is_boolean()) root = r->get<bool>();
  if (!previous && !root) return;
  const auto place = seq->get<std::uint64_t>();
  // Past a head that was read, a record is still being appended: left out.
  if (head_seq_ && place > *head_seq_) return;
  std::optional<std::string> derived_from;
  if (auto d = record.get_str("derived_from")) derived_from = std::string(*d);
  Link link{place, record.hash, std::move(previous), std::move(derived_from), root};
  links_.push_back(std::move(link));
}

std::uint64_t AuditChainCheck::records() const { return links_.size(); }

std::optional<std::string> AuditChainCheck::first_break() const {
  if (links_.empty() && !head_) return std::nullopt;
  if (head_ && !head_seq_) return "the chain head \"" + *head_ + "\" names no place";
  std::vector<const Link*> order;
  order.reserve(links_.size());
  for (const Link& link : links_) order.push_back(&link);
  std::ranges::stable_sort(order, {}, [](const Link* l) { return l->seq; });
  if (!order.empty() && order.front()->seq == 0) return at_record(0, "the chain has no such place");
  std::uint64_t expected = 1;
  const Link* before = nullptr;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Link* link = order[i];
    if (link->seq > expected) return at_record(expected, "no record holds this place");
    if (i + 1 < order.size() && order[i + 1]->seq == link->seq) {
      return at_record(link->seq, "two records claim this place");
    }
    if (expected == 1) {
      if (!link->root || link->previous) return at_record(1, "the first record is not marked as the chain's root");
    } else {
      const std::string wanted = before->address.to_hex();
      if (link->root || link->previous != wanted || link->derived_from != wanted) {
        return at_record(link->seq, "it does not name the address of record " + std::to_string(before->seq) +
                                        " (" + wanted + ")");
      }
    }
    before = link;
    ++expected;
  }
  if (before == nullptr) return "the chain head \"" + *head_ + "\" names no record";
  if (!head_) return at_record(before->seq, "no chain head names the newest record");
  if (*head_seq_ >= expected) return at_record(expected, "no record holds this place");
  if (head_address_ != before->address.to_hex()) {
    return at_record(before->seq, "the chain head names another address for it");
  }
  return std::nullopt;
}

}  // namespace kelno::store
