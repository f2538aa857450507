#pragma once
// Listings of the latest grains of several namespaces: newest (or oldest)
// created first, optionally of one kind, of one conversation thread, and
// current versions only. The recall of the store facade lists through here
// when it has no text or subject to rank by.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/grain/grain_type.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

struct Listing {
  std::optional<core::GrainType> grain_type;
  std::optional<std::string> session;
  bool oldest_first = false;
  bool live_only = true;
  std::size_t limit = 0;
};

// Unknown namespaces (and an unknown session) list nothing. The grains pass
// egress under their own namespaces.
core::Result<std::vector<core::DeserializedGrain>> list_grains(Kelno& store, const std::vector<std::string>& namespaces,
                                                               const Listing& listing);

}  // namespace kelno::store
