#pragma once
// The `link_index` stamp values that tell whether a memory's run_link_idx rows
// stand for every run manifest link it holds.
//
// Every insert of a manifest link on a memory that keeps the rows writes its
// row, and an erasure drops it; a writer of an older version writes none. Such
// a writer, opening the memory read-write, finds a stamp it does not know,
// rebuilds its own link indexes and stamps its own value: the rows are then
// believed again only after a read-write open of this version rebuilt them
// (rebuild_run_links.hpp). So the current value says that no older writer
// has stored anything since the rows were complete.
#include <string_view>

namespace kelno::store {

inline constexpr std::string_view kLinkIndexStampKey = "link_index";
// Link indexes complete, run_link_idx rows among them.
inline constexpr std::string_view kLinkIndexStamp = "4";
// Link indexes complete but for run_link_idx (a memory an older version
// stamped last).
inline constexpr std::string_view kLinkIndexBeforeRunLinks = "3";

}  // namespace kelno::store
