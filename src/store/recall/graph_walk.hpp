#pragma once
// Walks over the entity graph held by the forward (`triples`) and reverse
// (`osp`) triple indexes, current rows only, and the object-keyed grain
// read. Every name goes through the dictionary, so a name the memory has
// never seen gives an empty result, and every result passes egress.
//
// The reverse index holds only full triples of entity-valued relations and
// link rows, so walking `In` over any other relation finds nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

enum class Direction : std::uint8_t { Out, In, Both };

// Trimmed, ASCII case-folded "out" / "in" / "both"; an empty text is Out.
std::optional<Direction> parse_direction(std::string_view text);

// A comma list: pieces trimmed, empty pieces dropped, order and repeats kept.
std::vector<std::string> parse_relations(std::string_view text);

// Bounds of one walk: hops, entities found, and rows per statement (one
// frontier entity, one relation, one direction).
inline constexpr std::uint32_t kMaxWalkDepth = 4;
inline constexpr std::uint64_t kMaxWalkLimit = 512;
inline constexpr std::int64_t kWalkRowsPerStep = 64;
// Bound of grains_by_object.
inline constexpr std::size_t kMaxObjectGrains = 1024;

struct WalkRequest {
  std::string_view start;
  std::span<const std::string> relations;
  Direction direction = Direction::Out;
  std::uint32_t depth = 0;
  std::uint64_t limit = 0;
};

// Entity names in discovery order (by hop, frontier order, relation order,
// out rows before in rows), each once; the start is never listed. Depth and
// limit are clamped to the bounds above; either at 0 gives an empty list.
core::Result<std::vector<std::string>> related(Kelno& store, std::string_view ns, const WalkRequest& request);

// The same walk over several exact namespaces at once, sharing one visited
// set and one row bound per statement. One namespace is `related` itself.
core::Result<std::vector<std::string>> related_scoped(Kelno& store, std::span<const std::string> namespaces,
                                                      const WalkRequest& request);

// Current grains of `ns` whose object is the entity, newest stored first.
core::Result<std::vector<core::DeserializedGrain>> grains_by_object(Kelno& store, std::string_view ns,
                                                                    std::string_view object, std::size_t limit);

}  // namespace kelno::store
