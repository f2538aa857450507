#pragma once
// How the loop state is laid out in the memory. Everything the state keeps
// per recommendation (its status, audit head, creators, applied record,
// outcomes and measured checkpoints) and per rejected deduplication key
// (its cooldown and strike count) grows with the number of
// recommendations, so it is not kept in the state fact itself: it lives in
// up to 4096 part facts, each holding the keys that hash to it. The state
// fact keeps the rest (the pass clock, the analyzer configuration) and,
// under "rec_parts", which parts exist (1024 hex digits, one bit per part).
// A review then reads and writes the one or two parts of its
// recommendation and its deduplication key, each about a 4096th of the
// whole, and no grain approaches the size limit.
//
// A state fact without "rec_parts" keeps everything inline (how every
// state was stored before, and how one with no such entry still is). One
// stored while cooldowns stayed in the state fact reads as it is; its next
// write moves them into parts.
//
// A part's object: key → {map name → that map's value}.
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::loop_adapter {

inline constexpr std::string_view kPartsKey = "rec_parts";
inline constexpr std::string_view kPartRelation = "state_part";
inline constexpr std::size_t kPartCount = 4096;

using PartId = std::uint16_t;

// The maps that grow with the recommendations: those keyed by
// recommendation address, and the cooldowns and strike counts keyed by
// deduplication key (one entry per key ever rejected), in byte order of
// their names. A part's entry for a key holds each of these maps' values
// under that key, so a deduplication key that happened to equal an address
// would still keep its own values.
inline constexpr std::array<std::string_view, 9> kKeyedMaps = {"applied",          "audit_heads", "co_creators",
                                                               "cooldown_strikes", "cooldowns",   "creators",
                                                               "measured",         "outcomes",    "status_index"};
// Some of those maps, a bit each in that order.
using KeyedMapSet = std::uint16_t;
// The bit of a keyed map; 0 for any other name.
KeyedMapSet keyed_map_bit(std::string_view name);

// The part that keeps a recommendation key.
PartId part_of(std::string_view key);
// The subject of a part's fact ("__loop_state__/" and three hex digits).
std::string part_subject(PartId id);

// Which parts exist: a bit per part. Every load and write of the state
// reads or writes it whole, so it is kept as the bits themselves rather than
// as a tree of up to 4096 nodes.
class PartSet {
 public:
  PartSet() = default;
  PartSet(std::initializer_list<PartId> ids) {
    for (PartId id : ids) insert(id);
  }
  bool contains(PartId id) const { return bits_.test(id); }
  void insert(PartId id) { bits_.set(id); }
  bool empty() const { return bits_.none(); }
  std::size_t size() const { return bits_.count(); }
  // The parts in use, in ascending order.
  std::vector<PartId> ids() const;
  bool operator==(const PartSet&) const = default;

 private:
  std::bitset<kPartCount> bits_;
};

// The part set written under "rec_parts"; none when the value is not one
// (the state is inline).
std::optional<PartSet> read_part_set(const core::Json& state);
std::string part_set_text(const PartSet& parts);

// A state split into what the state fact keeps and the per-key entries,
// grouped by part.
struct SplitState {
  core::Json head;
  std::map<PartId, core::Json> parts;
};
SplitState split_state(core::Json state);

// Puts a part's entries back into the state's maps.
void merge_part(core::Json& state, const core::Json& part);
// Entries of `update` over those of `base` (per key and map).
void overlay_part(core::Json& base, const core::Json& update);

}  // namespace kelno::loop_adapter
