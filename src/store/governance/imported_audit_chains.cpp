/*
 * Files audit records that came from another memory into chain rows. note_imported_audit_chains
 * loads the audit links held in the store, marks those that the own chain and the existing rows
 * already reach, and treats the other carried ones as open. Open links are cut into stretches,
 * walked from the newest record back; a stretch extends a row or begins one. The rows are written
 * before the audit records that describe them. Lookups go by hex address throughout.
 */
#include "store/governance/imported_audit_chains.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/authz/audit_observation.hpp"
#include "core/grain/grain_type.hpp"
#include "core/record/grain_reader.hpp"
#include "store/governance/append_audit.hpp"
#include "store/governance/audit_members.hpp"
#include "store/clock.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_page.hpp"

namespace kelno::store {
namespace {

constexpr std::string_view kImportActor = "engine:import";

bool lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "{place}:{address}" with a place from 1 and 64 lowercase hex digits.
std::optional<std::pair<std::uint64_t, std::string>> place_and_address(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::uint64_t place = 0;
  const char* begin = text.data();
  // from_chars takes neither a sign nor leading white space here, and `end` must reach the colon,
  // so "12x:" is refused; a number too large for 64 bits sets `ec`.
  const auto [end, ec] = std::from_chars(begin, begin + colon, place);
  if (ec != std::errc{} || end != begin + colon || place == 0) return std::nullopt;
  const std::string_view address = text.substr(colon + 1);
  if (!lower_hex64(address)) return std::nullopt;
  return std::pair{place, std::string(address)};
}

std::string row_key(std::uint64_t seq, const std::string& address) {
  return std::string(kImportedChainPrefix) + std::to_string(seq) + ":" + address;
}

std::string row_value(const AuditLink& newest) {
  return std::to_string(newest.seq) + ":" + newest.address.to_hex();
}

using Links = std::unordered_map<std::string, AuditLink>;

Result<Links> held_links(Kelno& store) {
  Links out;
  KELNO_TRY_VOID(each_row_of_type(store, core::kAuditNamespace, core::GrainType::Observation,
                                  [&](const StoredRow& row) -> Result<void> {
                                    auto grain = core::deserialize_blob(std::span<const std::uint8_t>(row.record));
                                    // A grain that does not deserialize is skipped and does not
                                    // fail the import; a walk that reaches its address ends there.
                                    if (!grain) return {};
                                    if (auto link = audit_link(*grain)) out.emplace(link->address.to_hex(), *link);
                                    return {};
                                  }));
  return out;
}

// The records a chain accounts for, from the newest back to its first place
// (or to where its links stop).
void account(const Links& held, std::string address, std::uint64_t first_seq, std::unordered_set<std::string>& out) {
  for (;;) {
    auto it = held.find(address);
    // The insert is also a stop condition: an address already in `out` ends the walk, so links
    // that form a loop cannot keep it running.
    if (it == held.end() || !out.insert(address).second) return;
    const AuditLink& link = it->second;
    // With first_seq 3, the record at place 3 is counted and the walk ends there, even if that
    // record names a previous one.
    if (link.seq <= first_seq || link.root || !link.previous) return;
    address = *link.previous;
  }
}

// `accounted` stays as chains_held filled it, while `by_newest` changes as rows are written, so a
// later stretch sees the rows of earlier ones.
struct Rows {
  std::unordered_set<std::string> accounted;
  // Imported chains by the address of their newest record: (key, place).
  std::unordered_map<std::string, std::pair<std::string, std::uint64_t>> by_newest;
};

Result<Rows> chains_held(Kelno& store, const Links& held) {
  Rows rows;
  KELNO_TRY(auto own_head, store.meta_get(kAuditHeadKey));
  if (own_head) {
    KELNO_TRY(auto start, store.meta_get(kAuditStartKey));
    if (auto slot = next_audit_slot(own_head); slot && slot->second)
      account(held, *slot->second, chain_start_place(start), rows.accounted);
  }
  KELNO_TRY(auto imported, store.meta_scan(kImportedChainPrefix));
  for (const auto& [rest, value] : imported) {
    auto chain = read_imported_chain(rest, value);
    // A row that does not read accounts for nothing, so the records of its chain can still turn up
    // as open.
    if (!chain) continue;
    account(held, chain->newest_address, chain->first_seq, rows.accounted);
    rows.by_newest[chain->newest_address] = {std::string(kImportedChainPrefix) + rest, chain->newest_seq};
  }
  return rows;
}

// The memory's own record of an import that brought (or extended) `chain`.
core::Observation import_record(const ImportedChain& chain) {
  core::Observation record = core::audit_observation(kImportActor, "audit_import", chain.first_address,
                                                     std::nullopt, 0, now_ms());
  (*record.common().context)[std::string(kImportedChainMember)] =
      nlohmann::json{{"first_seq", chain.first_seq},
                     {"first", chain.first_address},
                     {"newest_seq", chain.newest_seq},
                     {"newest", chain.newest_address}};
  return record;
}

}  // namespace

std::optional<ImportedChain> read_imported_chain(std::string_view key_rest, std::string_view value) {
  auto first = place_and_address(key_rest);
  auto newest = place_and_address(value);
  // Equal places pass, since a chain of one record has the same first and newest; a row from 3 to
  // 2 is refused.
  if (!first || !newest || newest->first < first->first) return std::nullopt;
  return ImportedChain{first->first, std::move(first->second), newest->first, std::move(newest->second)};
}

Result<void> note_imported_audit_chains(Kelno& store, const std::vector<AuditLink>& carried) {
  if (carried.empty()) return {};
  KELNO_TRY(Links held, held_links(store));
  KELNO_TRY(Rows rows, chains_held(store, held));
  // The carried records held here that no chain accounts for.
  std::map<std::string, const AuditLink*> open;
  // A carried link supplies just the address; from here on the held link is followed. The pointers
  // into `held` stay valid because it is not changed again, and a link carried twice gives one
  // entry.
  for (const AuditLink& link : carried) {
    const std::string hex = link.address.to_hex();
    auto it = held.find(hex);
    if (it != held.end() && !rows.accounted.contains(hex)) open.emplace(hex, &it->second);
  }
  if (open.empty()) return {};
  // A record that another open one names as its previous is not a tip: with 4, 5 and 6 linked in a
  // row, 4 and 5 are followed and 6 is the newest.
  std::unordered_set<std::string> followed;
  for (const auto& [hex, link] : open)
    if (link->previous && open.contains(*link->previous)) followed.insert(*link->previous);
  std::vector<const AuditLink*> newest;
  for (const auto& [hex, link] : open)
    if (!followed.contains(hex)) newest.push_back(link);
  // Lower places come first, and equal places keep the address order of the map, so the outcome
  // does not depend on the order of `carried`.
  std::ranges::stable_sort(newest, {}, [](const AuditLink* l) { return l->seq; });

  // Each newest record's stretch runs back through open records not yet
  // given to a stretch; where two stretches share records (a chain that
  // forked), the later one begins after the fork.
  std::unordered_set<std::string> given;
  std::vector<core::Observation> records;
  for (const AuditLink* tip : newest) {
    const AuditLink* first = tip;
    given.insert(tip->address.to_hex());
    // Say a chain forks after place 5, with tips at 7 and 8. The tip at 7 takes its branch and 5
    // back to 1; the tip at 8 stops at its own 6, because 5 is already given.
    while (!first->root && first->previous && open.contains(*first->previous) && !given.contains(*first->previous)) {
      first = open.at(*first->previous);
      given.insert(first->address.to_hex());
    }
    std::string key;
    if (!first->root && first->previous) {
      auto extended = rows.by_newest.find(*first->previous);
      // The places must join as well as the addresses: a row ending at 9 is extended by a stretch
      // that begins at 10, not by one that begins at 12.
      if (extended != rows.by_newest.end() && extended->second.second + 1 == first->seq) {
        // Keeping the key keeps the first place: a row from 1 to 9 joined by 10 to 12 then reads 1
        // to 12.
        key = extended->second.first;
        // The row no longer ends at that record. Were the entry left, a second stretch following
        // the same record would overwrite this row when it should begin its own.
        rows.by_newest.erase(extended);
      }
    }
    if (key.empty()) key = row_key(first->seq, first->address.to_hex());
    KELNO_TRY_VOID(store.meta_put(key, row_value(*tip)));
    rows.by_newest[tip->address.to_hex()] = {key, tip->seq};
    // Read back from the row, so the audit record names the whole chain from the row's first
    // place, not just the stretch added now.
    auto chain = read_imported_chain(std::string_view(key).substr(kImportedChainPrefix.size()), row_value(*tip));
    if (chain) records.push_back(import_record(*chain));
  }
  // After the rows: a crash between leaves a memory whose rows no record
  // names, which verifies as a memory imported into before these records.
  KELNO_TRY(auto appended, append_audits(store, std::move(records)));
  static_cast<void>(appended);
  return {};
}

}  // namespace kelno::store
