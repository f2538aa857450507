#pragma once
// Dictionary ids back to their texts for reads that resolve many ids. A
// backend with its own dictionary answers first; otherwise the terms table
// (an indexed read of one row). The handle's term cache is keyed by text, so
// asking it for an id means a scan of every cached term: it is consulted
// only for an id not written yet. Each id is resolved once per TermNames.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/result.hpp"

namespace kelno::store {

class Kelno;

class TermNames {
 public:
  explicit TermNames(Kelno& store) : store_(store) {}

  // None when the id has no text.
  core::Result<std::optional<std::string>> operator()(std::int64_t id);

 private:
  Kelno& store_;
  std::unordered_map<std::int64_t, std::optional<std::string>> known_;
};

}  // namespace kelno::store
