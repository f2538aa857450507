#pragma once
// Which cancel markers stop a run: its own, and those of the runs it is a
// subgraph child of, at any depth. A child's id is its parent's id, "~" and
// 16 hex digits, but a host may start a run under an id of that shape too,
// so the shape alone makes no run a child: a run climbs to a parent only
// when the parent's own journal holds the subgraph effect whose child id it
// is, and the parent's manifest link names the same namespace.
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

// The parent whose subgraph child `run_id` is by the parent's records, if any.
std::optional<std::string> subgraph_parent(const cal::KelnoFacade& facade, std::string_view ns,
                                           std::string_view run_id);

// (by, reason) of the first marker found along `chain`; none when no run of
// it carries one. Never fails; writes nothing.
std::optional<std::pair<std::string, std::string>> marker_along(const cal::KelnoFacade& facade,
                                                                const std::vector<std::string>& chain);

}  // namespace kelno::run::runner
