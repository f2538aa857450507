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
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"

namespace kelno::loop_adapter {

inline constexpr std::string_view kPartsKey = "rec_parts";
inline constexpr std::string_view kPartRelation = "state_part";
inline constexpr std::size_t kPartCount = 4096;

using PartId = std::uint16_t;

// The part that keeps a recommendation key.
PartId part_of(std::string_view key);
// The subject of a part's fact ("__loop_state__/" and three hex digits).
std::string part_subject(PartId id);

// The part set written under "rec_parts"; none when the value is not one
// (the state is inline).
std::optional<std::set<PartId>> read_part_set(const core::Json& state);
std::string part_set_text(const std::set<PartId>& parts);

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
