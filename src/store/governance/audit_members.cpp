#include "store/governance/audit_members.hpp"

#include <charconv>
#include <functional>

#include "core/authz/audit_observation.hpp"
#include "core/record/grain_reader.hpp"
#include "store/governance/append_audit.hpp"
#include "store/governance/audit_link.hpp"
#include "store/governance/imported_audit_chains.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::store {
namespace {

// Where a walk down a chain stopped.
struct WalkEnd {
  std::uint64_t place = 0;
  std::string wanted;         // the address wanted at `place`
  bool reached_floor = false; // every place down to the floor was held
};

// Walks a chain from its newest record (`place`, `address`) down to
// `floor`, calling `visit` with each record it holds there; `visit`
// returning false stops the walk. A record is held at a place when its
// stored bytes hash to the address the record after it (or the chain's
// row) names, it is written as the appender writes, and it names that
// place.
Result<WalkEnd> walk(Kelno& store, std::uint64_t place, std::string address, std::uint64_t floor,
                     const std::function<bool(std::uint64_t, const AuditLink&)>& visit) {
  WalkEnd end{place, std::move(address), false};
  while (end.place >= floor && end.place > 0) {
    auto hash = core::Hash::from_hex(end.wanted);
    if (!hash) return end;
    KELNO_TRY(auto bytes, blob_by_hash(store.db(), *hash));
    if (!bytes) return end;
    auto grain = core::deserialize_blob(std::span<const std::uint8_t>(*bytes));
    if (!grain || grain->hash != *hash) return end;
    auto link = audit_link(*grain);
    if (!link || link->seq != end.place) return end;
    if (!visit(end.place, *link)) return end;
    if (end.place == floor) {
      end.reached_floor = true;
      return end;
    }
    if (link->root || !link->previous) return end;
    end.wanted = *link->previous;
    --end.place;
  }
  return end;
}

std::optional<std::pair<std::uint64_t, std::string>> own_head(const std::optional<std::string>& head) {
  auto slot = next_audit_slot(head);
  if (!slot || !slot->second || slot->first == 0) return std::nullopt;
  return std::pair{slot->first - 1, std::move(*slot->second)};
}

}  // namespace

std::uint64_t chain_start_place(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 1;
  std::uint64_t place = 0;
  const char* begin = value->data();
  const char* end = begin + value->size();
  const auto [stop, ec] = std::from_chars(begin, end, place);
  if (ec != std::errc{} || stop != end || place == 0) return 1;
  return place;
}

Result<bool> placed_in_audit_chain(Kelno& store, const core::DeserializedGrain& grain) {
  const auto link = audit_link(grain);
  if (!link || link->seq == 0) return false;
  // The record a chain holds at the grain's place, walking down to it.
  std::optional<core::Hash> held;
  const auto at_place = [&](std::uint64_t place, const AuditLink& record) {
    if (place == link->seq) held = record.address;
    return true;
  };
  KELNO_TRY(auto head, store.meta_get(kAuditHeadKey));
  KELNO_TRY(auto start_row, store.meta_get(kAuditStartKey));
  if (auto newest = own_head(head); newest && newest->first >= link->seq && link->seq >= chain_start_place(start_row)) {
    KELNO_TRY_VOID(walk(store, newest->first, newest->second, link->seq, at_place));
    if (held == grain.hash) return true;
  }
  KELNO_TRY(auto imported, store.meta_scan(kImportedChainPrefix));
  for (const auto& [rest, value] : imported) {
    auto chain = read_imported_chain(rest, value);
    if (!chain || link->seq < chain->first_seq || link->seq > chain->newest_seq) continue;
    held.reset();
    KELNO_TRY_VOID(walk(store, chain->newest_seq, chain->newest_address, link->seq, at_place));
    if (held == grain.hash) return true;
  }
  return false;
}

namespace {

// The place after the walk's stop when the record wanted there is one
// `erased` took (the chain's remaining records begin there), none otherwise.
std::optional<std::uint64_t> begins_after(const WalkEnd& end, const std::unordered_set<core::Hash>& erased) {
  if (end.reached_floor) return std::nullopt;
  auto wanted = core::Hash::from_hex(end.wanted);
  if (!wanted || !erased.contains(*wanted)) return std::nullopt;
  return end.place + 1;
}

const auto kEvery = [](std::uint64_t, const AuditLink&) { return true; };

Result<void> mend_own_chain(Kelno& store, const std::unordered_set<core::Hash>& erased) {
  KELNO_TRY(auto head, store.meta_get(kAuditHeadKey));
  const auto newest = own_head(head);
  if (!newest) return {};
  KELNO_TRY(auto start_row, store.meta_get(kAuditStartKey));
  const std::uint64_t start = chain_start_place(start_row);
  if (newest->first < start) return {};
  KELNO_TRY(WalkEnd end, walk(store, newest->first, newest->second, start, kEvery));
  auto begins = begins_after(end, erased);
  if (!begins) return {};
  return store.meta_put(kAuditStartKey, std::to_string(*begins));
}

Result<void> mend_imported_chains(Kelno& store, const std::unordered_set<core::Hash>& erased) {
  KELNO_TRY(auto imported, store.meta_scan(kImportedChainPrefix));
  for (const auto& [rest, value] : imported) {
    auto chain = read_imported_chain(rest, value);
    if (!chain) continue;
    // The first record the walk passes over last is where the chain begins.
    std::optional<std::pair<std::uint64_t, core::Hash>> lowest;
    KELNO_TRY(WalkEnd end, walk(store, chain->newest_seq, chain->newest_address, chain->first_seq,
                                [&](std::uint64_t place, const AuditLink& link) {
                                  lowest.emplace(place, link.address);
                                  return true;
                                }));
    if (!begins_after(end, erased)) continue;
    const std::string key = std::string(kImportedChainPrefix) + rest;
    KELNO_TRY_VOID(store.meta_delete(key));
    if (lowest) {
      const std::string moved =
          std::string(kImportedChainPrefix) + std::to_string(lowest->first) + ":" + lowest->second.to_hex();
      KELNO_TRY_VOID(store.meta_put(moved, value));
    }
  }
  return {};
}

}  // namespace

Result<void> mend_audit_chains(Kelno& store, const std::unordered_set<core::Hash>& erased) {
  if (erased.empty()) return {};
  KELNO_TRY_VOID(mend_own_chain(store, erased));
  return mend_imported_chains(store, erased);
}

}  // namespace kelno::store
