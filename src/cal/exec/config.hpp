#pragma once
// CalExecutorConfig: an executor's fixed settings, chosen by the surface
// that builds it (the memory handle, the loop adapter, the trigger
// evaluator, a run's memory read) and never changed afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelno::cal {

struct CalExecutorConfig {
  // Caller scopes ("read", "write", "admin"); empty means unrestricted.
  std::vector<std::string> scopes{};
  // When set, every read is confined to this namespace and every ADD is
  // stamped with it.
  std::optional<std::string> namespace_name{};
  // When set, replaces the user filter of every read.
  std::optional<std::string> user_id{};
  // Bound of the scan window (see scan_window in recall.hpp).
  std::uint64_t max_limit = 1000;
  // RECALL's result count when it gives neither RECENT nor LIMIT.
  std::uint64_t default_limit = 50;
  // Fraction of ASSEMBLE executions whose manifest is recorded, 0..1.
  double manifest_sample_rate = 0.0;
  bool tier1_enabled = true;
  bool allow_destructive = true;
};

}  // namespace kelno::cal
