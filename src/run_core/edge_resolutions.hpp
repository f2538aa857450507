#pragma once
// How each node's in-edges resolved in its current generation: per node, a
// map from edge index to Fired or Dead. A plan has one entry per node, so a
// long chain holds thousands of them while a superstep changes one or two.
//
// So it notes which nodes' entries changed since its checkpoint form was
// last taken (CheckpointForms), and the next form compares those alone
// instead of every node. The entries are reachable for writing only through
// `resolve` and `clear`, which note the node: no writer can change an entry
// without the form seeing it. The note is bookkeeping, not part of the
// value: two are equal when their entries are.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "run_core/outcome.hpp"

namespace kelno::run_core {

class EdgeResolutions {
 public:
  using Entries = std::map<std::size_t, EdgeRes>;  // by edge index

  EdgeResolutions() = default;
  // Entries for `nodes` nodes, all empty.
  explicit EdgeResolutions(std::size_t nodes);
  explicit EdgeResolutions(std::vector<Entries> nodes);

  std::size_t size() const { return nodes_.size(); }
  const Entries& operator[](std::size_t node) const { return nodes_[node]; }
  const std::vector<Entries>& nodes() const { return nodes_; }

  // Edge `edge` into `node` resolved as `res`.
  void resolve(std::size_t node, std::size_t edge, EdgeRes res);
  // Forgets every resolution of `node` (a new generation of it).
  void clear(std::size_t node);

  // The nodes whose entries may have changed since the form marked `stamp`
  // was taken, ascending; none when not marked with `stamp` since (read
  // from a record, or marked by another form).
  const std::set<std::size_t>* changed_since(std::uint64_t stamp) const {
    return stamp != 0 && stamp_ == stamp ? &changed_ : nullptr;
  }
  // A form of these entries was taken and marked `stamp`.
  void mark(std::uint64_t stamp);

  // Out of line: comparing the entry maps instantiates the comparison of
  // every resolution.
  friend bool operator==(const EdgeResolutions& a, const EdgeResolutions& b);

 private:
  void touched(std::size_t node) {
    if (stamp_ != 0) changed_.insert(node);
  }

  std::vector<Entries> nodes_;
  std::uint64_t stamp_ = 0;
  std::set<std::size_t> changed_;
};

}  // namespace kelno::run_core
