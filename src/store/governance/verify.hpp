#pragma once
// The integrity check of a whole memory: the database engine's own check of
// its file, then every grain's content address re-derived from its stored
// bytes. Reads only.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kelno::store {

class Kelno;

struct VerifyReport {
  std::string integrity = "ok";       // or the engine's problem lines joined with "; "
  std::vector<std::string> fts_notes;  // problems of the engine's own full-text tables only
  std::uint64_t grains = 0;
  std::uint64_t hash_mismatches = 0;
  std::uint64_t undecodable = 0;

  bool sound() const { return integrity == "ok" && hash_mismatches == 0 && undecodable == 0; }
};

core::Result<VerifyReport> verify(Kelno& store);

}  // namespace kelno::store
