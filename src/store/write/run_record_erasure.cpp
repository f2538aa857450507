/*
 * Turns the machinery records an erasure removes into chained audit records, and reads such
 * records back. Each erased grain's bytes go through erased_run_record, and the results collected
 * over the whole erasure go to append_run_erasures, which groups them by run and appends one
 * record per run. On the reading side, run_erasure_note recovers the run id, links and addresses
 * from a grain, and ever_stored checks addresses against the op log.
 */
#include "store/write/run_record_erasure.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/authz/audit_observation.hpp"
#include "core/json/json_value.hpp"
#include "core/record/field_scan.hpp"
#include "core/record/grain_reader.hpp"
#include "store/edges/run_links.hpp"
#include "store/governance/append_audit.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::store {
namespace {

// An absent context, a missing key and a non-string value all give an empty string, so callers
// cannot tell these cases apart.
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
  // This case needs both a task path and a node and is tried first, so such a grain is never
  // labelled by its observation kind. A pending one with a client executor on node 'a' becomes
  // "the ask's intent of node 'a'".
  if (grain.get_str("task_path") && node) {
    if (grain.get_str("status") == std::optional<std::string_view>("pending")) {
      const bool client = grain.get_str("executor_kind") == std::optional<std::string_view>("client");
      return (client ? "the ask's intent" : "the effect intent") + of_node();
    }
    return std::string(what) + of_node();
  }
  if (auto kind = grain.get_str("observation_kind")) return "the " + std::string(*kind) + " record";
  if (grain.get_bool("checkpoint") == std::optional(true)) {
    // A checkpoint without a superstep falls through to the general wording.
    if (auto superstep = grain.get_u64("superstep")) return "the checkpoint of superstep " + std::to_string(*superstep);
  }
  return std::string(what);
}

}  // namespace

std::optional<ErasedRunRecord> erased_run_record(std::span<const std::uint8_t> bytes, const core::Hash& hash) {
  // Most grains are told apart without decoding them.
  if (auto scan = core::FieldScan::read(bytes); scan && !may_be_machinery(*scan)) return std::nullopt;
  // Bytes the scan could not read also get here, so only a successful scan can rule a grain out
  // early.
  auto grain = core::deserialize_blob(bytes);
  if (!grain) return std::nullopt;
  auto record = machinery_record(*grain);
  if (!record || record->run_id.empty()) return std::nullopt;
  // Worked out before the next line moves run_id out of the record.
  const bool link = is_manifest_link(*record);
  return ErasedRunRecord{std::move(record->run_id), label(*grain, record->what), hash, link};
}

core::Result<void> append_run_erasures(Kelno& store, AuditAppender& appender, const core::Observation& erasure,
                                       const core::Hash& erasure_hash, const std::vector<ErasedRunRecord>& erased) {
  if (erased.empty()) return {};
  std::map<std::string, core::Json> by_run;  // run id order: the appends are deterministic
  std::map<std::string, std::set<core::Hash>> links;
  for (const ErasedRunRecord& r : erased) {
    // An existing run keeps its array, so erasing records of runs b, a, b gives one entry list for
    // a and then one for b holding two records in erase order.
    auto [it, fresh] = by_run.try_emplace(r.run_id, core::Json::array());
    it->second.push_back(core::Json{{"record", r.what}, {"hash", r.hash.to_hex()}});
    if (r.link) links[r.run_id].insert(r.hash);
  }
  const std::string verb = context_text(erasure, "verb");
  const std::string because = context_text(erasure, "because");
  const std::string subject_ref = context_text(erasure, "subject_ref");
  const std::int64_t at = erasure.common().created_at.value_or(0);
  for (auto& [run_id, records] : by_run) {
    // Taken now because the array is moved into the note's context below.
    const std::uint64_t count = records.size();
    core::Observation note =
        core::audit_observation(erasure.observer_id, verb, "run:" + run_id, because, count, at, subject_ref);
    (*note.common().context)[std::string(kRunRecordsKey)] = std::move(records);
    (*note.common().context)["erasure"] = erasure_hash.to_hex();
    // This runs after the deletes, so a link erased just now has to come from `links`; the union
    // below restores it.
    KELNO_TRY(auto held, held_manifest_links(store, run_id));
    // A run that lost no link gets an empty set here, and a link present on both sides is named
    // once.
    std::set<core::Hash>& named = links[run_id];
    named.insert(held.begin(), held.end());
    core::Json hexes = core::Json::array();
    for (const core::Hash& link : named) hexes.push_back(link.to_hex());
    (*note.common().context)[std::string(kRunLinksKey)] = std::move(hexes);
    note.common().extra_fields.emplace("run_id", run_id);
    KELNO_TRY_VOID(appender.append(std::move(note)));
  }
  return {};
}

std::optional<RunErasureNote> run_erasure_note(const core::DeserializedGrain& grain) {
  auto run_id = grain.get_str("run_id");
  const core::Json* context = grain.find("context");
  if (!run_id || context == nullptr || !context->is_object()) return std::nullopt;
  auto audit = context->find("audit");
  // Only the presence of "seq" is checked, not its value.
  if (audit == context->end() || *audit != "tier2" || !context->contains("seq")) return std::nullopt;
  auto records = context->find(kRunRecordsKey);
  if (records == context->end() || !records->is_array()) return std::nullopt;
  RunErasureNote note{std::string(*run_id), std::nullopt, {}};
  for (const core::Json& r : *records) {
    if (!r.is_object()) continue;
    auto what = r.find("record");
    auto hash = r.find("hash");
    // An entry without a usable address is dropped, while one lacking only its text is kept with
    // an empty description.
    if (hash == r.end() || !hash->is_string()) continue;
    auto parsed = core::Hash::from_hex(hash->get<std::string>());
    if (!parsed) continue;
    note.records.emplace_back(what != r.end() && what->is_string() ? what->get<std::string>() : std::string(),
                              *parsed);
  }
  if (auto links = context->find(kRunLinksKey); links != context->end() && links->is_array()) {
    // Set before the loop so that an empty array gives an empty list, distinct from the nullopt
    // left when the key is absent or not an array.
    note.links.emplace();
    for (const core::Json& link : *links) {
      if (!link.is_string()) continue;
      if (auto parsed = core::Hash::from_hex(link.get<std::string>())) note.links->push_back(*parsed);
    }
  }
  return note;
}

// Results come in the order the database returns them, not in that of `hashes`. DISTINCT works per
// statement, so an address repeated across two chunks can be returned twice.
core::Result<std::vector<core::Hash>> ever_stored(Kelno& store, const std::vector<core::Hash>& hashes) {
  std::vector<core::Hash> out;
  constexpr std::size_t kChunk = 500;
  // 1200 addresses make three statements of 500, 500 and 200; an empty list runs none.
  for (std::size_t first = 0; first < hashes.size(); first += kChunk) {
    const std::size_t count = std::min(kChunk, hashes.size() - first);
    // An address found only in entries with op 3 is not reported.
    std::string sql = "SELECT DISTINCT hash FROM oplog WHERE op <> 3 AND hash IN (";
    Params params;
    for (std::size_t i = 0; i < count; ++i) {
      // Numbering restarts at ?1 in each chunk, matching the fresh `params`: the list reads
      // "?1,?2,?3".
      sql += (i ? ",?" : "?") + std::to_string(i + 1);
      params.push_back(hash_param(hashes[first + i]));
    }
    sql += ")";
    KELNO_TRY(auto rows, store.db().query(sql, std::move(params)));
    for (const Row& row : rows) {
      auto bytes = row.blob(0);
      if (!bytes) continue;
      if (auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*bytes))) out.push_back(*hash);
    }
  }
  return out;
}

}  // namespace kelno::store
