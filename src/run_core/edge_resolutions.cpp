/*
 * Both writers edit the node's map and then note the node, while mark stores the new stamp and
 * empties the set, so that later notes count from that form.
 */
#include "run_core/edge_resolutions.hpp"

namespace kelno::run_core {

EdgeResolutions::EdgeResolutions(std::size_t nodes) : nodes_(nodes) {}
EdgeResolutions::EdgeResolutions(std::vector<Entries> nodes) : nodes_(std::move(nodes)) {}

bool operator==(const EdgeResolutions& a, const EdgeResolutions& b) { return a.nodes_ == b.nodes_; }

void EdgeResolutions::resolve(std::size_t node, std::size_t edge, EdgeRes res) {
  // Resolving the same edge again overwrites its earlier result.
  nodes_[node][edge] = res;
  touched(node);
}

void EdgeResolutions::clear(std::size_t node) {
  nodes_[node].clear();
  touched(node);
}

void EdgeResolutions::mark(std::uint64_t stamp) {
  stamp_ = stamp;
  changed_.clear();
}

}  // namespace kelno::run_core
