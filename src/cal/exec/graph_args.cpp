/*
 * Copies parsed graph statements into the argument structs, adjusting only a depth that is too
 * wide and an empty namespace list.
 */
#include "cal/exec/graph_args.hpp"

#include <algorithm>
#include <limits>

namespace kelno::cal {

RelatedArgs related_args(const RelatedStmt& s) {
  RelatedArgs args;
  args.start = s.start;
  args.relations = s.relations;
  args.direction = s.direction;
  // The facade clamps the depth to four hops; a larger number must not wrap.
  if (s.depth) {
    // Without the cap a depth of 4294967297 would be cast to 1; with it the result is 4294967295.
    args.depth = static_cast<std::uint32_t>(std::min<std::uint64_t>(*s.depth, std::numeric_limits<std::uint32_t>::max()));
  }
  args.limit = s.limit;
  args.namespaces = s.namespaces;
  args.span = s.span;
  return args;
}

NoveltyArgs novelty_args(const NoveltyStmt& s) { return NoveltyArgs{s.text, s.subject, s.relation, s.limit}; }

EntityAtArgs entity_at_args(const EntityAtStmt& s) {
  EntityAtArgs args{s.subject, s.relation, s.at_ms, s.axis, std::nullopt, s.span};
  // An empty list leaves the field unset, so no namespaces given never looks like a filter that
  // matches none.
  if (!s.namespaces.empty()) args.namespaces = s.namespaces;
  return args;
}

}  // namespace kelno::cal
