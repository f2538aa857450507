#pragma once
// The records only the engine's own machinery stores, and the scope in which
// it stores them.
//
// A governed run is driven from its journal, its cancel marker stops it, and
// a trigger tells its own output from the grains it should fire on: the
// readers of these believe what they read, so no write but the machinery's
// may store one, whoever asks and whichever host path carries it (add, a
// batch, supersede, CAL ADD and SUPERSEDE, migration, bundle import, pack
// install). The loaders read a run through `machinery_record` as well, so a
// record they believe is exactly one a host write is refused.
//
//   record                 kind         recognised by
//   effect intent/result   Tool         run_id, node and task_path
//   checkpoint             State        run_id, checkpoint = true
//   steering input         Fact         run_id, relation mg:run_input
//   pause records          Fact         run_id, relation mg:run_pause | mg:run_paused | mg:run_unpause
//   manifest link          Fact         run_id, relation mg:harness
//   lineage                Fact         run_id, relation mg:fork_of
//   cancel marker          Fact         subject run:<id>, relation mg:cancel (with or without run_id)
//   broker, outcome and    Observation  run_id, observation_kind egress_attempt | egress_call |
//     fold records                      egress_refusal | blob_read | run_outcome | fold_summary
//   trigger firing event   Event        run_id and trigger
//   trigger firing record  Observation  observer kelno:trigger and trigger
//
// A host's own fact that carries a run_id (to say which run it came from)
// is none of these and is stored as before.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/authz/verb.hpp"
#include "core/hash.hpp"
#include "core/kelno_error.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/record/field_scan.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

struct MachineryRecord {
  std::string_view what;           // "a checkpoint", "the cancel marker", ...
  std::string run_id;              // empty for a trigger's firing record
  std::optional<core::Verb> right; // the run right of the verb that writes it
  std::string_view verb;           // the verb that writes it, for the refusal
};

std::optional<MachineryRecord> machinery_record(const core::DeserializedGrain& grain);

// Whether a record read in place may be one of these; false means it is
// none, and only a true one needs decoding to tell.
bool may_be_machinery(const core::FieldScan& scan);

// The machinery record `bytes` hold, read in place first so that a record
// that is none is never decoded; none also for bytes that do not decode.
std::optional<MachineryRecord> machinery_record_in(std::span<const std::uint8_t> bytes);

// Whether `record` is a run's manifest link: the record by which a run id
// names one run and no other.
bool is_manifest_link(const MachineryRecord& record);

// The namespace whose manifest links are the memory's runs, and the relation
// they name.
inline constexpr std::string_view kRunLinkNamespace = "agent:harness";
inline constexpr std::string_view kRunLinkRelation = "mg:harness";
// Whether a grain of namespace `ns` holding `record` is one of the runs a
// listing of the memory's runs counts: a manifest link with a run id, in
// that namespace.
bool is_listed_run_link(std::string_view ns, const std::optional<MachineryRecord>& record);

// AUT-E001 for a host write of `record`, naming the run right it lacks.
core::KelnoError host_write_refused(const MachineryRecord& record);
// AUT-E001 for a host's new version of a stored `record` (a supersede, or a
// bundle's successor of it).
core::KelnoError host_replace_refused(const MachineryRecord& record);

// A stored machinery record is given a new version by the machinery only: a
// host's would retire what its readers go by (the cancel probe reads the
// marker's current head). A grain in one of the engine's namespaces is
// given one only through the engine's gate (engine_write.hpp). A record that does not read as stored (no row, no
// record in it, or one that does not decode at its address) is left to its
// readers, which refuse it; a failed read is returned, never taken for one.
core::Result<void> require_replaceable(Kelno& store, const core::Hash& old_hash);
// The same for the stored record `old_record` of `old_hash`, already read
// (none when its row holds no record).
core::Result<void> require_replaceable(const core::Hash& old_hash, const std::optional<Bytes>& old_record);

// While one is open, the writes the opening thread makes may store
// machinery records. The machinery opens one around each of its journal
// writes, inside the facade's store-lock section of that write, and it is
// closed on every path. It belongs to the thread, not to a handle: a write
// prepares its records on the calling thread (a batch is split over helper
// threads only past one slice of grains, and the machinery writes one
// record at a time), and no host call runs on a thread while the machinery
// holds one open there.
class MachineryWrite {
 public:
  MachineryWrite();
  ~MachineryWrite();
  MachineryWrite(const MachineryWrite&) = delete;
  MachineryWrite& operator=(const MachineryWrite&) = delete;

  // Whether one is open on the calling thread.
  static bool open();

 private:
  bool was_;
};

}  // namespace kelno::store
