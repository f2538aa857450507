#pragma once
// The integrity check of a whole memory: the database engine's own check of
// its file, then every grain's content address re-derived from its stored
// bytes, every row's derived columns (namespace, kind, time, triple,
// validity, version links) checked against its record, and the tier-2
// audit chain recomputed from its root. Reads only.
#include <cstdint>
#include <optional>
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
  // Rows whose derived columns disagree with their records, and the first
  // few of them named.
  std::uint64_t column_mismatches = 0;
  std::vector<std::string> column_problems;
  // Chained audit records, and the first place that breaks the chain.
  std::uint64_t audit_records = 0;
  std::optional<std::string> audit_break;
  // Stored vectors whose width is not the memory's declared one (no query
  // can rank them), and what the first of them is.
  std::uint64_t vectors_of_another_width = 0;
  std::optional<std::string> other_width_note;

  bool sound() const {
    return integrity == "ok" && hash_mismatches == 0 && undecodable == 0 && column_mismatches == 0 && !audit_break &&
           vectors_of_another_width == 0;
  }
  // What an unsound report says, in one line.
  std::string failure_text() const;
};

core::Result<VerifyReport> verify(Kelno& store);

}  // namespace kelno::store
