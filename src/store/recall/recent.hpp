#pragma once
// Reads of "the latest grains": of a namespace, a namespace pattern or a
// resolved scope (a list of exact namespaces), optionally of one kind and
// of current versions only, in one of three orders; and the latest grains
// of one conversation thread. Each runs one statement per namespace, each
// bounded by the limit, then merges and cuts: only the kept blobs are
// decoded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/grain/grain_type.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

enum class RecentOrder : std::uint8_t {
  Seq = 0,          // newest stored first
  CreatedDesc = 1,  // newest creation time first
  CreatedAsc = 2,   // earliest creation time first
};

using Grains = std::vector<core::DeserializedGrain>;

// `ns` is exact or a pattern with '*'; an exact namespace is also the
// egress namespace, a pattern lets each grain's own namespace decide.
core::Result<Grains> recent_inner(Kelno& store, std::string_view ns, std::optional<core::GrainType> type,
                                  std::uint64_t limit, bool current_only);
core::Result<Grains> recent_ordered(Kelno& store, std::string_view ns, std::optional<core::GrainType> type,
                                    std::uint64_t limit, bool current_only, RecentOrder order);
// recent_inner of one exact namespace and kind, keeping only the grains
// whose relation is `relation`: the same grains in the same order as
// filtering that read, the limit counted over every grain of the kind as
// there, but only the kept ones are decoded.
core::Result<Grains> recent_of_relation(Kelno& store, std::string_view ns, core::GrainType type,
                                        std::string_view relation, std::uint64_t limit);
// The same for grains of every kind, the limit counted over every grain of
// the namespace as recent_inner's: the kept grains, and how many the window
// held (a caller widening it needs to know whether it reached the
// namespace's oldest). Only the kept grains' records are read.
struct RelationWindow {
  Grains kept;
  std::uint64_t window = 0;
};
core::Result<RelationWindow> recent_of_relation_every_kind(Kelno& store, std::string_view ns,
                                                           std::string_view relation, std::uint64_t limit);
// Newest first.
core::Result<Grains> recent_in_session(Kelno& store, std::string_view ns, std::string_view session,
                                       std::optional<core::GrainType> type, std::uint64_t limit, bool current_only);

// A resolved scope: every element must be exact (a pattern is refused);
// unknown elements are skipped. A one-element scope is the egress namespace.
core::Result<Grains> recent_scoped_inner(Kelno& store, const std::vector<std::string>& scope,
                                         std::optional<core::GrainType> type, std::uint64_t limit,
                                         bool current_only);
core::Result<Grains> recent_ordered_scoped(Kelno& store, const std::vector<std::string>& scope,
                                           std::optional<core::GrainType> type, std::uint64_t limit,
                                           bool current_only, RecentOrder order);
core::Result<Grains> recent_in_session_scoped(Kelno& store, const std::vector<std::string>& scope,
                                              std::string_view session, std::optional<core::GrainType> type,
                                              std::uint64_t limit, bool current_only);

}  // namespace kelno::store
