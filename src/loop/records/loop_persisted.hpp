#pragma once
// The loop's memory between passes: per-analyzer configuration, the pass
// clock, the review status, audit head, creator and co-creator of every
// recommendation, cooldowns of struck findings, what each apply did and what
// has been measured since. Stored as one JSON object whose keys come out in
// byte order; a fresh state is
//   {"applied":{},"audit_heads":{},"config":{},"cooldowns":{},"creators":{},
//    "measured":{},"outcomes":{},"schema_version":1,"state":{},"status_index":{}}
// "co_creators" and "cooldown_strikes" are written only when not empty.
//
// Every record here reads from an object (unknown keys ignored) or from a
// positional array (missing trailing values defaulted, surplus refused).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop/records/checkpoint.hpp"
#include "loop/records/enums.hpp"
#include "loop/records/loop_result.hpp"
#include "loop/records/metric_snapshot.hpp"
#include "loop/records/op_cursor.hpp"
#include "loop/records/outcome.hpp"

namespace kelno::loop {

struct LoopState {
  std::optional<std::int64_t> last_run_ms;   // unset: the loop never ran
  std::optional<std::int64_t> watermark_ms;  // history analyzed up to here
  // The op-log entry the last pass counted through; written beside the
  // time watermark as "watermark_op": {"op_seq", "hash"}. Unset in states
  // written before it was kept; one that does not read is as if unset.
  std::optional<OpCursor> watermark_op;
  friend bool operator==(const LoopState&, const LoopState&) = default;
};

// A host's overrides for one analyzer.
struct AnalyzerConfig {
  std::optional<bool> enabled;  // unset: the analyzer's own default
  Json params = Json::object();
  std::optional<Severity> severity_floor;
  std::vector<std::string> namespaces;  // empty: the pass's own list

  static JsonResult<AnalyzerConfig> from_json(const BufferedJson& value);
  // The stored form: enabled, severity_floor only when set, namespaces only
  // when not empty, params always.
  Json to_json() const;
  // The same members in declaration order (how the host is shown an entry).
  OrderedJson to_ordered_json() const;
  friend bool operator==(const AnalyzerConfig&, const AnalyzerConfig&) = default;
};

using AnalyzerConfigMap = std::map<std::string, AnalyzerConfig>;

// An object of analyzer id to entry; a repeated key is refused.
JsonResult<AnalyzerConfigMap> analyzer_config_map_from_json(const BufferedJson& value);
// The same from text, messages ending " at line L column C".
JsonResult<AnalyzerConfigMap> analyzer_config_map_from_text(std::string_view text);

// What an apply did, for outcome measurement and rollback.
struct AppliedRecord {
  std::int64_t applied_at_ms = 0;
  std::string target_ref;
  bool rollbackable = false;
  std::vector<std::string> created_hashes;  // always written
  std::optional<std::string> inverse_cal;
  std::optional<MetricSnapshot> metric;
  // The op log's newest entry once the apply had run: "after N grains"
  // checkpoints count the entries after it, as a pass does after its
  // cursor. Written as "applied_at_op" when set; one that does not read is
  // as if unset, and an unset one counts from `applied_at_ms`.
  std::optional<OpCursor> applied_at_op;
  // Stored true, with the recommendation still approved, before an apply
  // runs its proposal: the record of an apply begun (its start time, the
  // inverse of its definitions) that a crash may have cut short, which the
  // same call again finishes. Written as "running" only when true.
  bool running = false;

  static JsonResult<AppliedRecord> from_json(const BufferedJson& value);
  Json to_json() const;
  friend bool operator==(const AppliedRecord&, const AppliedRecord&) = default;
};

struct LoopPersisted {
  std::uint32_t schema_version = 1;  // any value is kept as read
  AnalyzerConfigMap config;
  LoopState state;
  std::map<std::string, RecStatus> status_index;
  std::map<std::string, std::string> audit_heads;
  std::map<std::string, std::string> creators;
  std::map<std::string, std::string> co_creators;
  std::map<std::string, std::int64_t> cooldowns;
  std::map<std::string, std::uint32_t> cooldown_strikes;
  std::map<std::string, AppliedRecord> applied;
  std::map<std::string, std::vector<Checkpoint>> measured;
  OutcomeMap outcomes;

  // null is the fresh state; anything else reads by the form above.
  // Failures are LOP-E099 "decode loop state: {message}".
  static LoopResult<LoopPersisted> from_value(const Json& value);
  static LoopResult<LoopPersisted> from_value(const BufferedJson& value);
  // The reader itself, for callers that carry its message on.
  static JsonResult<LoopPersisted> read(const BufferedJson& value);
  LoopResult<Json> to_value() const;

  friend bool operator==(const LoopPersisted&, const LoopPersisted&) = default;
};

// Strikes a dedup key: with s its strikes before (0 when none), the key cools
// until now + min(7 days << min(s, 31), 90 days), saturating at the i64
// maximum, and its strikes become s + 1, saturating at the u32 maximum.
// Returns the cooldown's end.
std::int64_t strike_cooldown(LoopPersisted& state, const std::string& dedup_key, std::int64_t now_ms);

}  // namespace kelno::loop
