#pragma once
// What the loop sees of a memory. Every read the engine and the analyzers
// make goes through `SubstrateRead`; the store-backed operations the engine
// alone calls (the loop state, its own writes, proposal CAL) are `Substrate`.
// The store-backed implementation lives in the loop adapter; a replay view
// wraps any `SubstrateRead` and hides newer grains.
//
// No implementation keeps a cache: two calls of the same read may answer
// differently when the memory changed in between, and a sequence of calls is
// not atomic. A substrate is used by one thread at a time.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "loop/records/grain_record.hpp"
#include "loop/records/grain_spec.hpp"
#include "loop/records/loop_result.hpp"
#include "loop/records/op_cursor.hpp"

namespace kelno::loop {

// What an analyzer may require of the memory.
enum class Capability : std::uint8_t { Forks, Telemetry, Embeddings };

struct CapabilitySet {
  bool forks = false;
  bool telemetry = false;
  bool embeddings = false;
  // Set by a substrate that can write the loop's own records and run
  // proposal CAL; no engine step decides anything by them.
  bool loop_records = false;
  bool proposal_cal = false;

  bool has(Capability capability) const {
    switch (capability) {
      case Capability::Forks: return forks;
      case Capability::Telemetry: return telemetry;
      case Capability::Embeddings: return embeddings;
    }
    return false;
  }
  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

// One entity whose head has more than one live version.
struct HeadGroup {
  std::string key;                 // "{subject}/{relation}"
  std::vector<std::string> heads;  // 64 lowercase hex each
  friend bool operator==(const HeadGroup&, const HeadGroup&) = default;
};

struct GrainAccess {
  std::string hash;
  std::uint64_t recall_count = 0;
  std::int64_t last_ms = 0;
  friend bool operator==(const GrainAccess&, const GrainAccess&) = default;
};

struct QueryUsage {
  std::string sample;
  std::uint64_t run_count = 0;
  std::int64_t last_ms = 0;
  std::uint64_t empty_count = 0;
  std::uint64_t sum_results = 0;
  friend bool operator==(const QueryUsage&, const QueryUsage&) = default;
};

// The recall telemetry visible to the caller.
struct TelemetryView {
  std::vector<GrainAccess> grains;
  std::vector<QueryUsage> queries;
  std::uint64_t budget_samples = 0;
  std::uint64_t budget_overflows = 0;
  friend bool operator==(const TelemetryView&, const TelemetryView&) = default;
};

// The filter of `grains_of_type`.
struct GrainQuery {
  // Inclusive lower bound on the grain's creation time.
  std::optional<std::int64_t> since_ms;
  // The grains whose op-log entry (add or supersede) lies in
  // (after_op, through_op]; either bound may be absent. Only a substrate
  // whose `newest_op` answers applies them: the engine sets them only then,
  // and leaves `since_ms` unset when it does.
  std::optional<std::int64_t> after_op;
  std::optional<std::int64_t> through_op;
  // Leave out every grain whose address another grain of the same result
  // names in its `derived_from`.
  bool skip_derived_sources = false;
};

// The loop's read interface, operations in slot order.
class SubstrateRead {
 public:
  // The default operations are out of line (substrate.cpp), so that their
  // results are not compiled in every unit reading this.
  virtual ~SubstrateRead();

  // Cheap; cannot fail.
  virtual CapabilitySet capabilities() const = 0;
  // fact, event, tool, observation, goal, skill, recommendation (and, for the
  // store, workflow); "observation" in "kelno-loop" gives the loop's audit
  // records, "recommendation" its stored recommendations. Without a
  // namespace, "kelno-loop" and "agent:" namespaces are left out.
  virtual LoopResult<std::vector<GrainRecord>> grains_of_type(std::string_view grain_type,
                                                              std::optional<std::string_view> ns,
                                                              const GrainQuery& query) const = 0;
  // Absent when nothing has that address; an unreadable namespace or a
  // malformed address is an error.
  virtual LoopResult<std::optional<GrainRecord>> grain(std::string_view address) const = 0;
  virtual LoopResult<std::vector<HeadGroup>> heads(std::optional<std::string_view> ns) const = 0;
  // Absent when the memory has no telemetry to give.
  virtual LoopResult<std::optional<TelemetryView>> telemetry(std::optional<std::string_view> ns) const = 0;
  // Whether a proposed workflow body is a runnable plan; reads nothing.
  virtual LoopResult<void> validate_plan(const core::Json& plan) const = 0;
  // The pinned evaluation set of the first tool definition of that name.
  virtual LoopResult<std::optional<std::string>> tool_evalset(std::string_view tool_name) const = 0;
  // Absent when the memory has no embedder.
  virtual LoopResult<std::optional<std::vector<float>>> embed(std::string_view text) const = 0;
  // The address a loop grain would get; absent without an integer creation
  // time. Writes and reads nothing.
  virtual LoopResult<std::optional<std::string>> address_of(const GrainSpec& spec) const = 0;
  // The rehearsal of a candidate plan against the incumbent's journaled
  // runs; absent when there are none to rehearse against.
  virtual LoopResult<std::optional<core::Json>> plan_replay(std::string_view incumbent_plan,
                                                            const core::Json& candidate) const = 0;
  // The newest entry of the memory's op log; absent when the log is empty
  // and for a view that keeps none (a replay's cut, a test fake), which
  // leaves the engine counting by creation time.
  virtual LoopResult<std::optional<OpCursor>> newest_op() const;
  // Whether this memory's op log holds that entry: a cursor kept by another
  // memory (a state carried over by a bundle) or edited into the state is
  // not believed.
  virtual LoopResult<bool> holds_op(const OpCursor& cursor) const;
};

// How an apply runs its proposal, so that the same apply run again after a
// crash cut it short finishes it and does no line twice.
struct ProposalRun {
  // The creation time of the grain of an ADD line that names none: the
  // apply's start, so that the line run again builds the very same grain.
  std::int64_t created_at_ms = 0;
  // The apply was begun before and may have run some of its lines: a
  // FORGET of a grain no longer stored is done already, and a line whose
  // work cannot be told from what is stored is refused before any runs.
  bool resumed = false;
};

// The store-backed operations the engine calls beside the reads.
class Substrate : public SubstrateRead {
 public:
  // Serialises read-modify-writes of the loop state on one memory: hold it
  // from `load_state` to `store_state`. Never taken under the store lock.
  virtual std::mutex& state_mutex() const = 0;

  // JSON null when no state is stored.
  virtual LoopResult<core::Json> load_state() const = 0;
  // The state holding at least every entry it keeps under each of `keys`
  // (recommendation addresses, deduplication keys); the whole state is a
  // valid answer. A store that leaves other keys' entries out keeps them as
  // stored on `store_state`: entries are only ever added or changed, never
  // dropped.
  virtual LoopResult<core::Json> load_state_for(std::span<const std::string_view> keys) const;
  // Writes the state as the next version of what `load_state` read (or as
  // the first one when it read none); a state written by someone else in
  // between is a refusal, never overwritten.
  virtual LoopResult<void> store_state(const core::Json& state) const = 0;
  // The stored grain's address, 64 lowercase hex.
  virtual LoopResult<std::string> put_grain(const GrainSpec& spec) const = 0;
  // put_grain of each spec, one address per spec in order. A store may
  // write them together (one transaction rather than one per grain): either
  // all are stored or, on an error, none of this call's.
  virtual LoopResult<std::vector<std::string>> put_grains(std::span<const GrainSpec> specs) const;
  // "cas://sha256:<hex>".
  virtual LoopResult<std::string> put_blob_op(std::span<const std::uint8_t> bytes) const = 0;
  // Takes back a grain an apply created, `note` recorded with the removal.
  virtual LoopResult<void> retract_op(std::string_view address, std::string_view note) const = 0;
  // Runs a proposal's CAL; one {"hash": ...} per created grain, in order.
  virtual LoopResult<std::vector<core::Json>> execute_cal(std::string_view cal) const = 0;
  // Runs an apply's proposal CAL as `run` says; one {"hash": ...} per
  // created grain, in order (a SUPERSEDE or ADD whose grain a first run
  // stored answers that grain). A substrate that runs every line once
  // only runs execute_cal.
  virtual LoopResult<std::vector<core::Json>> execute_proposal(std::string_view cal, const ProposalRun& run) const;
  // The CAL that undoes one definition line; none when the line is no
  // definition or defines a built-in. Cannot fail.
  virtual std::optional<std::string> definition_inverse(std::string_view line) const = 0;
  virtual LoopResult<void> validate_cal(std::string_view cal) const = 0;
};

}  // namespace kelno::loop
