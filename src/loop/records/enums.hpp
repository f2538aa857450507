#pragma once
// The loop's small enumerations. Each is held in one byte, in the order
// given (the order is also the comparison order of severities), and reads
// from its exact name or from a one-member object {"name": null}; each is
// written and shown as its name.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "loop/records/values.hpp"

namespace kelno::loop {

enum class Severity : std::uint8_t { Info, Low, Medium, High };
enum class RecStatus : std::uint8_t { Pending, Approved, Rejected, Applied, RolledBack, Expired, Withdrawn };
enum class ActionKind : std::uint8_t {
  Consolidate,
  FlagContradiction,
  ClusterFailure,
  Expire,
  MergeHeads,
  Revert,
  Flag,
  Record,
  Revise,
  CodeRevision,
  AdapterRevision,
};
// A change to code or to an adapter: applied behind its gate and rolled back
// by a new revision rather than by retracting records.
inline bool is_revision(ActionKind kind) {
  return kind == ActionKind::CodeRevision || kind == ActionKind::AdapterRevision;
}
// Who made a recorded change.
enum class AuditObserver : std::uint8_t { Human, Agent, Policy, System };

inline constexpr std::array<std::string_view, 4> kSeverityNames = {"info", "low", "medium", "high"};
inline constexpr std::array<std::string_view, 7> kRecStatusNames = {
    "pending", "approved", "rejected", "applied", "rolled_back", "expired", "withdrawn"};
inline constexpr std::array<std::string_view, 11> kActionKindNames = {
    "consolidate", "flag_contradiction", "cluster_failure", "expire",        "merge_heads",      "revert",
    "flag",        "record",             "revise",          "code_revision", "adapter_revision"};
inline constexpr std::array<std::string_view, 4> kAuditObserverNames = {"human", "agent", "policy", "system"};

constexpr std::string_view name(Severity v) { return kSeverityNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name(RecStatus v) { return kRecStatusNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name(ActionKind v) { return kActionKindNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name(AuditObserver v) { return kAuditObserverNames[static_cast<std::size_t>(v)]; }

JsonResult<Severity> read_severity(const BufferedJson& value);
JsonResult<std::optional<Severity>> read_opt_severity(const BufferedJson& value);
// A severity from JSON text (the optional form takes null as none); errors
// end " at line L column C".
JsonResult<Severity> severity_from_text(std::string_view text);
JsonResult<std::optional<Severity>> opt_severity_from_text(std::string_view text);
JsonResult<RecStatus> read_rec_status(const BufferedJson& value);
JsonResult<ActionKind> read_action_kind(const BufferedJson& value);

// The exact name, or none.
std::optional<Severity> severity_named(std::string_view text);
std::optional<RecStatus> rec_status_named(std::string_view text);
std::optional<ActionKind> action_kind_named(std::string_view text);

// The recorded run that gates the apply of a code or adapter revision.
struct GatingEvidence {
  std::string evalset_hash;
  std::string run_id;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const GatingEvidence&, const GatingEvidence&) = default;
};

}  // namespace kelno::loop
