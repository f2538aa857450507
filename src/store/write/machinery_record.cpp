/*
 * Tells the engine's own records from a host's by their fields, and builds the refusals for host
 * writes that would store or replace one. machinery_record does the classifying on a decoded
 * grain; machinery_record_in puts a cheap field scan in front of it for raw bytes.
 * require_replaceable applies the same test to a stored record about to get a new version. A
 * per-thread flag, held by MachineryWrite, lifts that check while the engine itself is writing.
 */
#include "store/write/machinery_record.hpp"

#include <array>
#include <utility>

#include "core/json/debug_quote.hpp"
#include "core/record/grain_reader.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/engine_write.hpp"

namespace kelno::store {

namespace {

using core::GrainType;
using core::Verb;

// The wording and right shared by all records of one kind. The texts are literals, which is why a
// MachineryRecord can hold views of them without owning anything but the run id.
struct Kind {
  std::string_view what;
  Verb right;
  std::string_view verb;
};

constexpr Kind kEffect{"an effect record", Verb::RunExecute, "the run's own drive"};
constexpr Kind kAnswer{"an answer to an ask", Verb::RunRespond, "run_respond"};
constexpr Kind kCheckpoint{"a checkpoint", Verb::RunExecute, "the run's own drive"};
constexpr Kind kInput{"a steering input", Verb::RunExecute, "run_input"};
constexpr Kind kPause{"a pause record", Verb::RunExecute, "run_pause and run_resume"};
// is_manifest_link recognises this kind by comparing `what`, so no other kind may use the same
// text.
constexpr Kind kManifest{"the manifest link", Verb::RunExecute, "run_start and run_fork"};
constexpr Kind kLineage{"the lineage record", Verb::RunExecute, "run_fork"};
constexpr Kind kCancel{"the cancel marker", Verb::RunCancel, "run_cancel"};
constexpr Kind kHarness{"a broker or outcome record", Verb::RunExecute, "the run's own drive"};
constexpr Kind kFiringEvent{"a trigger's firing event", Verb::RunExecute, "the trigger evaluator"};

// These relations count only on a fact that also has a run_id. The cancel relation is left out
// because machinery_record matches it earlier, by subject.
constexpr std::array<std::pair<std::string_view, const Kind*>, 6> kFactRelations{{
    {"mg:run_input", &kInput},
    {"mg:run_pause", &kPause},
    {"mg:run_paused", &kPause},
    {"mg:run_unpause", &kPause},
    {"mg:harness", &kManifest},
    {"mg:fork_of", &kLineage},
}};

constexpr std::array<std::string_view, 6> kHarnessObservations{
    "egress_attempt", "egress_call", "egress_refusal", "blob_read", "run_outcome", "fold_summary"};

constexpr std::string_view kCancelRelation = "mg:cancel";
constexpr std::string_view kRunSubject = "run:";
constexpr std::string_view kTriggerObserver = "kelno:trigger";

MachineryRecord of(const Kind& kind, std::string_view run_id) {
  return MachineryRecord{kind.what, std::string(run_id), kind.right, kind.verb};
}

// An effect record answering a client ask is the respond verb's; every
// other one (an intent, a tool's or model's result) the drive's.
const Kind& effect_kind(const core::DeserializedGrain& grain) {
  // A missing status also counts as a result, because an empty optional differs from "pending". A
  // client record is therefore an answer unless its status is exactly "pending", in which case it
  // is the drive's intent.
  const bool result = grain.get_str("status") != std::optional<std::string_view>("pending");
  const bool client = grain.get_str("executor_kind") == std::optional<std::string_view>("client");
  return result && client ? kAnswer : kEffect;
}

const Kind* run_kind(const core::DeserializedGrain& grain) {
  const std::optional<std::string_view> relation = grain.get_str("relation");
  switch (grain.grain_type) {
    case GrainType::Tool:
      // Both fields are required: a tool grain with a run_id but no node or no task_path is an
      // ordinary host record.
      return grain.get_str("node") && grain.get_str("task_path") ? &effect_kind(grain) : nullptr;
    case GrainType::State:
      return grain.get_bool("checkpoint") == std::optional(true) ? &kCheckpoint : nullptr;
    case GrainType::Fact:
      if (!relation) return nullptr;
      for (const auto& [name, kind] : kFactRelations)
        if (*relation == name) return kind;
      return nullptr;
    case GrainType::Observation:
      if (auto observed = grain.get_str("observation_kind")) {
        for (std::string_view name : kHarnessObservations)
          if (*observed == name) return &kHarness;
      }
      return nullptr;
    case GrainType::Event:
      return grain.get_str("trigger") ? &kFiringEvent : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<MachineryRecord> machinery_record(const core::DeserializedGrain& grain) {
  // Tested first because the marker needs no run_id, and the run it stops is the one in its
  // subject: subject "run:42" with run_id "7" is reported as run 42. A cancel fact with any other
  // subject falls through and matches nothing below.
  if (grain.grain_type == GrainType::Fact && grain.get_str("relation") == std::optional(kCancelRelation)) {
    // The cancel probe reads the marker by subject alone.
    if (auto subject = grain.get_str("subject"); subject && subject->starts_with(kRunSubject))
      return of(kCancel, subject->substr(kRunSubject.size()));
  }
  if (auto run_id = grain.get_str("run_id")) {
    if (const Kind* kind = run_kind(grain)) return of(*kind, *run_id);
  }
  // This record is recognised without a run_id and has no run right, so host_write_refused words
  // its refusal differently.
  if (grain.grain_type == GrainType::Observation &&
      grain.get_str("observer_id") == std::optional(kTriggerObserver) && grain.get_str("trigger"))
    return MachineryRecord{"a trigger's firing record", {}, std::nullopt, "the trigger evaluator"};
  return std::nullopt;
}

bool may_be_machinery(const core::FieldScan& scan) {
  // This must stay at least as wide as machinery_record, each of whose branches needs a run_id, a
  // trigger or the cancel relation. A new branch resting on another field has to be added here
  // too, or machinery_record_in would skip its records undecoded.
  return scan.contains("run_id") || scan.contains("trigger") ||
         scan.get_str("relation") == std::optional<std::string_view>(kCancelRelation);
}

std::optional<MachineryRecord> machinery_record_in(std::span<const std::uint8_t> bytes) {
  // Only a successful scan can rule a record out. If the scan fails, the full decode decides.
  if (auto scan = core::FieldScan::read(bytes); scan && !may_be_machinery(*scan)) return std::nullopt;
  auto grain = core::deserialize_blob(bytes);
  if (!grain) return std::nullopt;
  return machinery_record(*grain);
}

bool is_manifest_link(const MachineryRecord& record) { return record.what == kManifest.what; }

bool is_listed_run_link(std::string_view ns, const std::optional<MachineryRecord>& record) {
  return ns == kRunLinkNamespace && record && is_manifest_link(*record) && !record->run_id.empty();
}

namespace {

// "<what> of run "<id>" is written only by <verb>"
std::string written_only_by(const MachineryRecord& record) {
  std::string message(record.what);
  if (!record.run_id.empty()) {
    message.append(" of run ");
    core::append_quote_debug(message, record.run_id);
  }
  message.append(" is written only by ").append(record.verb);
  return message;
}

}  // namespace

core::KelnoError host_replace_refused(const MachineryRecord& record) {
  return core::KelnoError::authorization_denied(written_only_by(record) +
                                                ": a host write cannot give it a new version");
}

core::Result<void> require_replaceable(const core::Hash& old_hash, const std::optional<Bytes>& old_record) {
  if (MachineryWrite::open() || !old_record) return {};
  auto old = decode_stored(std::span<const std::uint8_t>(*old_record), old_hash);
  if (!old) return {};
  if (auto record = machinery_record(*old)) return std::unexpected(host_replace_refused(*record));
  // An ordinary record still has to pass the gate for engine namespaces; one that carries no
  // namespace is judged as "shared".
  return check_engine_replace(old->get_str("namespace").value_or("shared"));
}

core::Result<void> require_replaceable(Kelno& store, const core::Hash& old_hash) {
  // Tested before the lookup as well, so that the machinery's own writes skip a database read.
  if (MachineryWrite::open()) return {};
  KELNO_TRY(auto old_record, blob_by_hash(store.db(), old_hash));
  return require_replaceable(old_hash, old_record);
}

core::KelnoError host_write_refused(const MachineryRecord& record) {
  std::string message = written_only_by(record);
  if (record.right) {
    message.append(": a host write lacks ").append(core::verb_name(*record.right));
  } else {
    message.append(": a host write cannot store it");
  }
  return core::KelnoError::authorization_denied(std::move(message));
}

namespace {
// One flag per thread: a scope opened on one thread gives nothing to writes prepared on another.
thread_local bool machinery_open = false;
}  // namespace

// The earlier state is kept and put back, so closing a nested scope leaves the outer one open.
// Scopes must therefore close in reverse order, on the thread that opened them.
MachineryWrite::MachineryWrite() : was_(machinery_open) { machinery_open = true; }

MachineryWrite::~MachineryWrite() { machinery_open = was_; }

bool MachineryWrite::open() { return machinery_open; }

}  // namespace kelno::store
