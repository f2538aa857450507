#pragma once
// Which cancel markers stop a run: its own, and those of the runs it is a
// subgraph child of, at any depth. A child's id is its parent's id, "~" and
// 16 hex digits, and the shape alone makes no run a child: a run climbs to
// a parent when its own manifest link names the parent, the node and the
// attempt its id is derived from (written when the child starts, in the
// harness namespace, so no erasure of the parent's journal detaches it) and
// the parent's link names the same namespace. A child started before links
// named their parent climbs when the parent's own journal holds the
// subgraph effect whose child id it is.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::run::runner {

// `run_id` first, then each real ancestor, nearest first. A read that fails
// ends the climb there (the runs found so far still count). Each level takes
// the store lock for its own reads.
std::vector<std::string> cancel_chain(const cal::KelnoFacade& facade, std::string_view ns, std::string_view run_id);

// The parent whose subgraph child `run_id` is by the machinery's records, if any.
std::optional<std::string> subgraph_parent(const cal::KelnoFacade& facade, std::string_view ns,
                                           std::string_view run_id);

// For a child whose link names its parent while the parent's journal no
// longer holds the subgraph effect it was started for, the verification
// step that says so; none otherwise.
std::optional<std::string> lost_parent_effect(const cal::KelnoFacade& facade, std::string_view ns,
                                              std::string_view run_id);

// (by, reason) of the first marker found along `chain`; none when no run of
// it carries one. Never fails; writes nothing.
std::optional<std::pair<std::string, std::string>> marker_along(const cal::KelnoFacade& facade,
                                                                const std::vector<std::string>& chain);

}  // namespace kelno::run::runner
