#pragma once
// The journal records of a run besides its effects, all in the run
// namespace with the extra "run_id":
//
//   record          kind   relation / field         object / content            more extras
//   checkpoint      State  context                  {"scheduler", "decisions",  superstep, checkpoint=true
//                                                    "head"}
//     or, patched   State  context                  {"scheduler_patch",         superstep, checkpoint=true
//                                                    "decisions", "head"}
//   input message   Fact   mg:run_input             the message text            -
//   pause request   Fact   mg:run_pause             the reason (may be empty)   pause_ordinal
//   pause applied   Fact   mg:run_paused            the request id              superstep
//   pause released  Fact   mg:run_unpause           the request id              -
//
// Facts have the subject "run:<id>". A checkpoint derives from the one before
// it, so a run's checkpoints form a chain; a request id is the address of
// its "mg:run_pause" fact. A patched checkpoint stores what changed since
// the state of the checkpoint it derives from, which is always an earlier
// checkpoint of the same run (run_core/state_patch.hpp has the form); the drive
// writes the whole state again once the patches since the last whole one
// outweigh it (checkpoint_chain.hpp). "pause_ordinal" (how many requests the journal
// already held) keeps two equal requests apart as grains. "head" is the
// journal's head before the checkpoint (run_head.hpp); checkpoints written
// before it was carried have none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/grain/fact.hpp"
#include "core/grain/state.hpp"
#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"
#include "run_core/decision_record.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

inline constexpr std::string_view kRunInput = "mg:run_input";
inline constexpr std::string_view kRunPause = "mg:run_pause";
inline constexpr std::string_view kRunPaused = "mg:run_paused";
inline constexpr std::string_view kRunUnpause = "mg:run_unpause";

// `head` (none to carry none) is stored as the context's "head".
core::Result<core::Hash> write_checkpoint(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                          const core::Json& scheduler, const run_core::DecisionRecord& decisions,
                                          std::int64_t created_at, const std::optional<core::Hash>& previous,
                                          std::string_view author, const core::Json* head = nullptr);

// The checkpoint write_checkpoint stores, built but not written: for a
// caller that writes it in one transaction with other records.
core::State checkpoint_grain(std::string_view run_ns, std::string_view run_id, const core::Json& scheduler,
                             const run_core::DecisionRecord& decisions, std::int64_t created_at,
                             const std::optional<core::Hash>& previous, std::string_view author,
                             const core::Json* head = nullptr);

// The same for a checkpoint storing a patch (write_checkpoint_patch's).
core::State checkpoint_patch_grain(std::string_view run_ns, std::string_view run_id, const core::Json& patch,
                                   const run_core::DecisionRecord& decisions, std::int64_t created_at,
                                   const core::Hash& previous, std::string_view author,
                                   const core::Json* head = nullptr);

// A checkpoint storing `patch`, the change from the state of `previous`.
core::Result<core::Hash> write_checkpoint_patch(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                                const core::Json& patch, const run_core::DecisionRecord& decisions,
                                                std::int64_t created_at, const core::Hash& previous,
                                                std::string_view author, const core::Json* head = nullptr);

inline constexpr std::string_view kSchedulerPatch = "scheduler_patch";
inline constexpr std::string_view kCarriedHead = "head";

// The part every run fact shares.
core::Fact pause_fact(std::string_view run_ns, std::string_view run_id, std::string_view relation,
                      std::string_view object, std::int64_t created_at, std::string_view author);

core::Result<core::Hash> write_input(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                     std::string_view message, std::int64_t created_at, std::string_view author);
core::Result<core::Hash> write_pause_request(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                             std::string_view reason, std::uint64_t pause_ordinal,
                                             std::int64_t created_at, std::string_view author);
core::Result<core::Hash> write_pause_applied(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                             std::string_view request, std::uint64_t superstep,
                                             std::int64_t created_at, std::string_view author);
core::Result<core::Hash> write_pause_released(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                              std::string_view request, std::int64_t created_at,
                                              std::string_view author);

// An open pause request as read back. Missing parts read as "unknown" (who),
// empty (why) and 0 (when).
struct PauseRequest {
  std::string request;  // the request fact's address, 64 hex
  std::string paused_by;
  std::string because;
  std::int64_t requested_at = 0;

  PauseRequest clone() const { return *this; }
  friend bool operator==(const PauseRequest&, const PauseRequest&) = default;
};

// One pause fact as read back.
struct PauseEvent {
  struct Request {
    PauseRequest request;
    friend bool operator==(const Request&, const Request&) = default;
  };
  struct Applied {
    std::string request;
    std::uint64_t superstep = 0;
    std::int64_t at = 0;
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  struct Released {
    std::string request;
    std::string by;
    std::int64_t at = 0;
    friend bool operator==(const Released&, const Released&) = default;
  };
  using Variant = std::variant<Request, Applied, Released>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, PauseEvent> && std::is_constructible_v<Variant, V>)
  PauseEvent(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  Variant value;
  friend bool operator==(const PauseEvent&, const PauseEvent&) = default;
};

// Nothing for a grain that is not a pause fact, and for an applied or
// released fact without an object. Never fails.
std::optional<PauseEvent> pause_event(const core::DeserializedGrain& grain);

}  // namespace kelno::run::journal
