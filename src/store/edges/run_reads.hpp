#pragma once
// Reads that turn a governed run's traces back into answers: its journal
// grains (by their run_id), what was derived from them, the execution
// records of a workflow, and the runs that produced or refined a grain.
// Every operation takes one exact namespace (a pattern is VAL-E001 naming
// the operation); a name the term dictionary does not hold gives an empty
// list. All bounded: 1024 rows a page or trace, 8 provenance levels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/grain/grain_type.hpp"
#include "core/hash.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

inline constexpr std::uint64_t kRunPageCap = 1024;
inline constexpr std::uint64_t kProvenanceDepthCap = 8;

struct RunGrain {
  std::int64_t seq = 0;
  core::DeserializedGrain grain;
};

// One page, oldest first, after the exclusive cursor; limit 0 counts as 1.
// Not passed through egress: this is the journal as stored.
core::Result<std::vector<RunGrain>> run_grains(Kelno& store, std::string_view ns, std::string_view run_id,
                                               std::int64_t after_seq, std::uint64_t limit);
// The same page as a host reads it: every grain through the egress gate.
core::Result<std::vector<RunGrain>> run_grains_for_reader(Kelno& store, std::string_view ns, std::string_view run_id,
                                                          std::int64_t after_seq, std::uint64_t limit);
// The same page with only the fact grains decoded; every other grain comes
// back as its sequence number alone, for readers that look only at facts.
struct RunFactRow {
  std::int64_t seq = 0;
  std::optional<core::DeserializedGrain> fact;
};
core::Result<std::vector<RunFactRow>> run_fact_grains(Kelno& store, std::string_view ns, std::string_view run_id,
                                                      std::int64_t after_seq, std::uint64_t limit);
// The grains of the run stored as `kind` (the row's kind column) before the
// exclusive cursor `before_seq` (none for the newest), newest first, each
// checked against its address; limit 0 counts as 1. Not passed through
// egress. The rows between are passed over by the index, not read.
core::Result<std::vector<RunGrain>> run_grains_of_kind_newest(Kelno& store, std::string_view ns,
                                                              std::string_view run_id, core::GrainType kind,
                                                              std::optional<std::int64_t> before_seq,
                                                              std::uint64_t limit);
// The newest grains of the run, newest first, through the egress gate.
core::Result<std::vector<core::DeserializedGrain>> run_trace(Kelno& store, std::string_view ns,
                                                             std::string_view run_id, std::uint64_t limit);
// The grains derived from the trace that are not part of it, each once.
core::Result<std::vector<core::DeserializedGrain>> run_yield(Kelno& store, std::string_view ns,
                                                             std::string_view run_id, std::uint64_t limit);
// (node id, executing grain), newest first.
core::Result<std::vector<std::pair<std::string, core::Hash>>> step_actions(Kelno& store, std::string_view ns,
                                                                           const core::Hash& workflow,
                                                                           const std::optional<std::string>& node,
                                                                           std::uint64_t limit);
// Run ids met on a breadth-first provenance walk both ways (within ns),
// then the runs that executed the grain when it is a tool definition.
core::Result<std::vector<std::string>> runs_touching(Kelno& store, std::string_view ns, const core::Hash& hash,
                                                     std::uint64_t depth);
core::Result<std::vector<std::string>> runs_executing(Kelno& store, std::string_view ns, const core::Hash& hash);

}  // namespace kelno::store
