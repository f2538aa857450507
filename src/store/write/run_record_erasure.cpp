#include "store/write/run_record_erasure.hpp"

#include <map>

#include "core/authz/audit_observation.hpp"
#include "core/json/json_value.hpp"
#include "core/record/field_scan.hpp"
#include "core/record/grain_reader.hpp"
#include "store/governance/append_audit.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::store {
namespace {

std::string context_text(const core::Observation& erasure, std::string_view key) {
  const auto& context = erasure.common().context;
  if (!context || !context->is_object()) return {};
  auto it = context->find(key);
  return it != context->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the record was, told as finely as the record tells it: an effect's
// intent from its result, the node it was of, a checkpoint's superstep, a
// harness observation's kind.
std::string label(const core::DeserializedGrain& grain, std::string_view what) {
  const auto node = grain.get_str("node");
  const auto of_node = [&] { return node ? " of node '" + std::string(*node) + "'" : std::string(); };
  if (grain.get_str("task_path") && node) {
    if (grain.get_str("status") == std::optional<std::string_view>("pending")) {
      const bool client = grain.get_str("executor_kind") == std::optional<std::string_view>("client");
      return (client ? "the ask's intent" : "the effect intent") + of_node();
    }
    return std::string(what) + of_node();
  }
  if (auto kind = grain.get_str("observation_kind")) return "the " + std::string(*kind) + " record";
  if (grain.get_bool("checkpoint") == std::optional(true)) {
    if (auto superstep = grain.get_u64("superstep")) return "the checkpoint of superstep " + std::to_string(*superstep);
  }
  return std::string(what);
}

}  // namespace

std::optional<ErasedRunRecord> erased_run_record(std::span<const std::uint8_t> bytes, const core::Hash& hash) {
  // Most grains are told apart without decoding them.
  if (auto scan = core::FieldScan::read(bytes); scan && !may_be_machinery(*scan)) return std::nullopt;
  auto grain = core::deserialize_blob(bytes);
  if (!grain) return std::nullopt;
  auto record = machinery_record(*grain);
  if (!record || record->run_id.empty()) return std::nullopt;
  return ErasedRunRecord{std::move(record->run_id), label(*grain, record->what), hash};
}

core::Result<void> append_run_erasures(AuditAppender& appender, const core::Observation& erasure,
                                       const core::Hash& erasure_hash, const std::vector<ErasedRunRecord>& erased) {
  if (erased.empty()) return {};
  std::map<std::string, core::Json> by_run;  // run id order: the appends are deterministic
  for (const ErasedRunRecord& r : erased) {
    auto [it, fresh] = by_run.try_emplace(r.run_id, core::Json::array());
    it->second.push_back(core::Json{{"record", r.what}, {"hash", r.hash.to_hex()}});
  }
  const std::string verb = context_text(erasure, "verb");
  const std::string because = context_text(erasure, "because");
  const std::string subject_ref = context_text(erasure, "subject_ref");
  const std::int64_t at = erasure.common().created_at.value_or(0);
  for (auto& [run_id, records] : by_run) {
    const std::uint64_t count = records.size();
    core::Observation note =
        core::audit_observation(erasure.observer_id, verb, "run:" + run_id, because, count, at, subject_ref);
    (*note.common().context)[std::string(kRunRecordsKey)] = std::move(records);
    (*note.common().context)["erasure"] = erasure_hash.to_hex();
    note.common().extra_fields.emplace("run_id", run_id);
    KELNO_TRY_VOID(appender.append(std::move(note)));
  }
  return {};
}

}  // namespace kelno::store
