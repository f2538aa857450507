/*
 * Collects chained audit records as they are decoded and, when asked, checks that they form
 * unbroken chains up to the heads read beforehand. Each evaluation indexes the records by address,
 * walks the imported chains first so that they claim their records, and then walks the own chain
 * backwards from its head. Only when that last walk fails does it sort the unclaimed records by
 * place and go forwards to find where the chain breaks. Nothing is cached, so an answer covers
 * just the records noted before the question was asked.
 */
#include "store/governance/audit_chain_check.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "store/governance/append_audit.hpp"
#include "store/governance/imported_audit_chains.hpp"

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

using ByAddress = std::unordered_map<std::string, const AuditLink*>;
using Claimed = std::unordered_set<const AuditLink*>;

// Walks one imported chain from its newest record back to its first,
// claiming each record it passes; the first place that fails, or none.
std::optional<std::string> imported_break(const ImportedChain& chain, const ByAddress& by_address, Claimed& claimed) {
  const auto at = [&](std::uint64_t seq, std::string_view why) {
    return "record " + std::to_string(seq) + " of the chain imported from " + chain.first_address + ": " +
           std::string(why);
  };
  // For a row with first place 3 and newest place 5, the loop visits 5, 4 and 3, each time looking
  // up the address that the row or the later record gave. named_by only serves the message,
  // telling which of the two named a missing address.
  std::string wanted = chain.newest_address;
  std::uint64_t place = chain.newest_seq;
  std::string named_by = "its row";
  for (;;) {
    auto it = by_address.find(wanted);
    if (it == by_address.end()) {
      return at(place, "no record holds the address " + wanted + " that " + named_by + " names");
    }
    const AuditLink* link = it->second;
    if (link->seq != place) {
      return at(place, "the record " + wanted + " there holds place " + std::to_string(link->seq));
    }
    // insert reports false for a record an earlier chain took, so no record counts for two chains.
    // Records claimed before a later failure stay claimed, which keeps them out of the own chain's
    // list.
    if (!claimed.insert(link).second) return at(place, "another chain claims this record");
    if (place == chain.first_seq) {
      if (wanted != chain.first_address) return at(place, "its row names another first record");
      if (place == 1 && (!link->root || link->previous)) {
        return at(1, "the first record is not marked as the chain's root");
      }
      return std::nullopt;
    }
    if (link->root || !link->previous || link->derived_from != link->previous) {
      return at(place, "it does not name the address of record " + std::to_string(place - 1));
    }
    wanted = *link->previous;
    named_by = "record " + std::to_string(place);
    --place;
  }
}

}  // namespace

AuditChainCheck::AuditChainCheck(std::optional<std::string> head,
                                 std::vector<std::pair<std::string, std::string>> imported, std::uint64_t start)
    : head_(std::move(head)), start_(start == 0 ? 1 : start), imported_(std::move(imported)) {
  if (auto link = head_link(head_)) {
    head_seq_ = link->first;
    head_address_ = std::move(link->second);
  }
  // Sorted rows make the first imported break reported independent of the order they were handed
  // over in.
  std::ranges::sort(imported_);
}

void AuditChainCheck::note(const core::DeserializedGrain& record) {
  if (auto link = audit_link(record)) links_.push_back(std::move(*link));
}

std::uint64_t AuditChainCheck::records() const { return evaluate().records; }

std::optional<std::string> AuditChainCheck::first_break() const { return evaluate().broken; }

AuditChainCheck::Outcome AuditChainCheck::evaluate() const {
  Outcome out;
  ByAddress by_address;
  // The index and the sets hold pointers into links_, which stay valid because nothing is added to
  // it during this call. emplace keeps the first of several records with the same address.
  for (const AuditLink& link : links_) by_address.emplace(link.address.to_hex(), &link);
  Claimed claimed;
  // Every row is walked even after one has failed, since later chains must still claim their
  // records; only the first failure is kept.
  for (const auto& [rest, value] : imported_) {
    auto chain = read_imported_chain(rest, value);
    std::optional<std::string> broken;
    if (!chain) {
      broken = "the imported chain row \"" + std::string(kImportedChainPrefix) + rest + "\" does not read";
    } else {
      broken = imported_break(*chain, by_address, claimed);
    }
    if (broken && !out.broken) out.broken = std::move(broken);
  }
  std::unordered_set<const AuditLink*> walked;
  if (own_walk(by_address, claimed, walked)) {
    out.records = claimed.size() + walked.size();
    // A row that failed may leave its chain's newest record unclaimed, so this check runs only
    // when no row has failed.
    if (!out.broken) out.broken = unplaced_import(walked, by_address, claimed);
    return out;
  }
  std::vector<const AuditLink*> own;
  for (const AuditLink& link : links_) {
    // Past a head that was read, a record is still being appended: left
    // out; before the place the chain begins at, a purge left it behind.
    if (claimed.contains(&link) || (head_seq_ && link.seq > *head_seq_) || link.seq < start_) continue;
    own.push_back(&link);
  }
  out.records = claimed.size() + own.size();
  if (!out.broken) out.broken = own_break(std::move(own));
  return out;
}

bool AuditChainCheck::own_walk(const ByAddress& by_address, const Claimed& claimed, Claimed& walked) const {
  if (!head_) return false;
  if (!head_seq_ || !head_address_) return false;
  // Every record purged: the head names the last one the chain held.
  if (*head_seq_ + 1 == start_) return true;
  // With a start of 10, a head at 9 has already passed with no records walked, while a head at 8
  // fails here. This also guarantees that the countdown below meets start_ before it could go
  // under zero.
  if (*head_seq_ < start_) return false;
  std::string wanted = *head_address_;
  for (std::uint64_t place = *head_seq_;; --place) {
    auto it = by_address.find(wanted);
    if (it == by_address.end() || claimed.contains(it->second)) return false;
    const AuditLink* link = it->second;
    if (link->seq != place) return false;
    walked.insert(link);
    if (place == start_) return start_ != 1 || (link->root && !link->previous);
    if (link->root || !link->previous || link->derived_from != link->previous) return false;
    wanted = *link->previous;
  }
}

std::optional<std::string> AuditChainCheck::unplaced_import(const Claimed& walked, const ByAddress& by_address,
                                                            const Claimed& claimed) {
  std::vector<const AuditLink*> imports;
  for (const AuditLink* link : walked)
    if (link->imported_newest) imports.push_back(link);
  // walked has no order of its own, so sorting by place is what makes the lowest failing place the
  // one reported.
  std::ranges::sort(imports, {}, [](const AuditLink* l) { return l->seq; });
  for (const AuditLink* link : imports) {
    // A chain whose records an age purge erased whole is no longer held.
    auto it = by_address.find(*link->imported_newest);
    if (it == by_address.end() || claimed.contains(it->second) || walked.contains(it->second)) continue;
    return at_record(link->seq, "the chain it records as imported, whose newest record is " +
                                    *link->imported_newest + ", has no \"" + std::string(kImportedChainPrefix) +
                                    "\" row that places it");
  }
  return std::nullopt;
}

std::optional<std::string> AuditChainCheck::own_break(std::vector<const AuditLink*> order) const {
  if (order.empty() && !head_) return std::nullopt;
  if (head_ && !head_seq_) return "the chain head \"" + *head_ + "\" names no place";
  std::ranges::stable_sort(order, {}, [](const AuditLink* l) { return l->seq; });
  if (!order.empty() && order.front()->seq == 0) return at_record(0, "the chain has no such place");
  std::uint64_t expected = start_;
  const AuditLink* before = nullptr;
  // With a start of 1 and places 1, 2 and 4, the third step expects 3, finds 4 and reports place
  // 3. Equal neighbours are caught before either is accepted, so each step that passes leaves
  // expected exactly one above the accepted place.
  for (std::size_t i = 0; i < order.size(); ++i) {
    const AuditLink* link = order[i];
    if (link->seq > expected) return at_record(expected, "no record holds this place");
    if (i + 1 < order.size() && order[i + 1]->seq == link->seq) {
      return at_record(link->seq, "two records claim this place");
    }
    if (expected == start_) {
      // After a purge the first record held names one that is gone.
      if (start_ == 1 && (!link->root || link->previous))
        return at_record(1, "the first record is not marked as the chain's root");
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
  // The records form an unbroken run up to expected - 1 here. With places 1 to 3 held and a head
  // at 5, expected is 4, so place 4 is reported as the first one missing.
  if (*head_seq_ >= expected) return at_record(expected, "no record holds this place");
  if (head_address_ != before->address.to_hex()) {
    return at_record(before->seq, "the chain head names another address for it");
  }
  return std::nullopt;
}

}  // namespace kelno::store
