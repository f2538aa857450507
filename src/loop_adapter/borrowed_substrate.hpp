#pragma once
// The store-backed substrate over one memory's shared facade. It borrows
// the facade for one engine call (a pass, a review, a replay), owns nothing
// else, and reads under the rights bound to the facade, a fresh copy of them
// for each decision. Every store access takes the facade's store lock for
// that access alone; no lock spans two operations.
//
// It keeps one thing between calls: the version of the loop state
// `load_state` read (with the parts it read), which `store_state`
// supersedes and nothing else, so a state written by someone else in
// between is refused instead of lost.
//
// Errors: every store, rights or decoding failure is LOP-E001 carrying the
// shared error's display text; CAL the loop refuses or cannot run is
// LOP-E002.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/fact.hpp"
#include "core/hash.hpp"
#include "core/kelno_error.hpp"
#include "core/record/deserialized_grain.hpp"
#include "loop/substrate.hpp"
#include "loop_adapter/part_text.hpp"
#include "loop_adapter/state_parts.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::loop_adapter {

using loop::GrainRecord;
using loop::GrainSpec;
using loop::LoopError;
using loop::LoopErrorKind;
using loop::LoopResult;

inline constexpr std::string_view kLoopNamespace = "kelno-loop";
inline constexpr std::uint64_t kReadCap = 1000000;
inline constexpr std::size_t kBlobCap = 4194304;

// LOP-E001 from a shared error (its display text) or a plain message.
LoopError we(const core::KelnoError& error);
LoopError werr(std::string message);

// The grain an ADD or SUPERSEDE line of proposal CAL names.
struct TypeAndJson {
  std::string grain_type;
  core::Json fields;
};

// The creation time of a loop grain spec: "created_at_ms" when present
// (an integer or nothing), else "at_ms".
std::optional<std::int64_t> spec_created_ms(const core::Json& fields);

// The relation the loop stores a record kind under, and back.
std::optional<std::string_view> loop_relation_type(std::string_view relation);

// Whether reading the loop's own records needs read on "kelno-loop"
// (Checked), or is left to the caller's own rule (Coverage: the review
// listing, which shows a principal what covers its namespaces; the review
// verbs, gated by the caller's loop scopes; the loop status reads).
enum class LoopRecordRights : bool { Checked, Coverage };

class BorrowedSubstrate final : public loop::Substrate {
 public:
  explicit BorrowedSubstrate(const cal::KelnoFacade& facade,
                             LoopRecordRights loop_rights = LoopRecordRights::Checked)
      : facade_(facade), loop_rights_(loop_rights) {}
  BorrowedSubstrate(const BorrowedSubstrate&) = delete;
  BorrowedSubstrate& operator=(const BorrowedSubstrate&) = delete;

  const cal::KelnoFacade& facade() const { return facade_; }

  // ---- reads ----
  loop::CapabilitySet capabilities() const override;
  LoopResult<std::vector<GrainRecord>> grains_of_type(std::string_view grain_type, std::optional<std::string_view> ns,
                                                      const loop::GrainQuery& query) const override;
  LoopResult<std::optional<GrainRecord>> grain(std::string_view address) const override;
  LoopResult<std::vector<loop::HeadGroup>> heads(std::optional<std::string_view> ns) const override;
  LoopResult<std::optional<loop::TelemetryView>> telemetry(std::optional<std::string_view> ns) const override;
  LoopResult<void> validate_plan(const core::Json& plan) const override;
  LoopResult<std::optional<std::string>> tool_evalset(std::string_view tool_name) const override;
  LoopResult<std::optional<std::vector<float>>> embed(std::string_view text) const override;
  LoopResult<std::optional<std::string>> address_of(const GrainSpec& spec) const override;
  LoopResult<std::optional<core::Json>> plan_replay(std::string_view incumbent_plan,
                                                    const core::Json& candidate) const override;
  LoopResult<std::optional<loop::OpCursor>> newest_op() const override;
  LoopResult<bool> holds_op(const loop::OpCursor& cursor) const override;

  // ---- store-backed operations ----
  std::mutex& state_mutex() const override { return facade_.loop_state_mutex(); }
  LoopResult<core::Json> load_state() const override;
  // The state with the parts that keep the entries of `keys`.
  LoopResult<core::Json> load_state_for(std::span<const std::string_view> keys) const override;
  LoopResult<void> store_state(const core::Json& state) const override;
  LoopResult<std::string> put_grain(const GrainSpec& spec) const override;
  LoopResult<std::vector<std::string>> put_grains(std::span<const GrainSpec> specs) const override;
  LoopResult<std::string> put_blob_op(std::span<const std::uint8_t> bytes) const override;
  LoopResult<void> retract_op(std::string_view address, std::string_view note) const override;
  LoopResult<std::vector<core::Json>> execute_cal(std::string_view cal) const override;
  LoopResult<std::vector<core::Json>> execute_proposal(std::string_view cal,
                                                       const loop::ProposalRun& run) const override;
  std::optional<std::string> definition_inverse(std::string_view line) const override;
  LoopResult<void> validate_cal(std::string_view cal) const override;

  // ---- shared by the operations ----
  LoopResult<void> require_read(std::string_view ns) const;
  // Grains of one kind in one namespace (or star scope), newest first,
  // superseded versions included; the read right is checked on `ns` first.
  LoopResult<std::vector<core::DeserializedGrain>> recent_ns(std::string_view ns, core::GrainType kind) const;

 // A part as read: its version's address, and its object when it was read
  // whole or its text when only some keys' entries were.
  struct LoadedPart {
    core::Hash hash;
    std::variant<core::Json, PartText> content;
  };

 private:
  // execute_cal, or execute_proposal when `run` is set.
  LoopResult<std::vector<core::Json>> run_proposal(std::string_view cal, const loop::ProposalRun* run) const;
  LoopResult<std::vector<GrainRecord>> read_user_type(core::GrainType kind, std::optional<std::string_view> ns,
                                                      const loop::GrainQuery& query) const;
  // The addresses the op log's adds and supersedes name inside the query's
  // op window (the whole log when it has none), in op order, each once.
  LoopResult<std::vector<core::Hash>> window_addresses(const loop::GrainQuery& query) const;
  // The grains of `kind` at `addresses` (outside `skip_ns`) that the rights
  // may read, in input order, read in slices; what cannot be read is left
  // out.
  std::vector<core::DeserializedGrain> readable_of_kind(std::span<const core::Hash> addresses, core::GrainType kind,
                                                        std::optional<std::string_view> skip_ns) const;
  LoopResult<std::vector<GrainRecord>> read_loop(std::string_view relation, std::string_view grain_type,
                                                 std::optional<std::int64_t> since_ms) const;

  // The state with every part's entries (no keys), or with those of `keys`.
  LoopResult<core::Json> load_state_parts(const std::optional<std::span<const std::string_view>>& keys) const;
  // The stored records of these parts' current versions, in order.
  LoopResult<std::vector<std::optional<store::StoredRecord>>> read_parts(std::span<const PartId> ids) const;
  static LoopResult<LoadedPart> decode_part(const store::StoredRecord& record);
  // The part with `keys`' entries merged into `state`: from its text when
  // that allows, else read whole and merged whole.
  LoopResult<LoadedPart> merge_part_for(const store::StoredRecord& record, PartId id,
                                        std::span<const std::string_view> keys, core::Json& state) const;
  // The keyed maps a write leaves out of the state fact though the state it
  // is given has none of their entries (state_parts.hpp: a part keeps some).
  KeyedMapSet kept_in_parts() const;


  const cal::KelnoFacade& facade_;
  const LoopRecordRights loop_rights_;
  // What load_state found: unset before the first load, then the state
  // grain's address or none.
  mutable std::optional<std::optional<core::Hash>> loaded_state_;
  // The parts the loaded state names (none: it is inline) and the versions
  // of those it read, which store_state compares and supersedes.
  mutable std::optional<PartSet> loaded_part_set_;
  mutable std::map<PartId, LoadedPart> loaded_parts_;
  // What the load read of the entries: all of them, those of some keys
  // (and, in `keyed_maps_seen_`, the maps the parts it read have entries in),
  // or none (and the keyed maps the state fact itself names).
  enum class Loaded : std::uint8_t { Whole, Keys, StateFactOnly };
  mutable Loaded loaded_ = Loaded::Whole;
  mutable KeyedMapSet keyed_maps_seen_ = 0;
};

// The creation time of a stored grain: its integer `created_at`, else the
// header's creation second times 1000.
std::int64_t created_ms(const core::DeserializedGrain& grain);
// The grain's fields as one key-sorted object.
core::Json fields_object(const core::DeserializedGrain& grain);
GrainRecord map_user_grain(const core::DeserializedGrain& grain, std::string ns, std::int64_t created_at_ms);
// The fact a spec is stored as (its creation time not yet set): the fact
// the fields describe, or a loop record under a hashed subject.
core::Fact loop_fact(const GrainSpec& spec, const std::string& json_text);
GrainRecord loop_record(std::string hash, std::string grain_type, std::int64_t created_at_ms, core::Json members);

}  // namespace kelno::loop_adapter
