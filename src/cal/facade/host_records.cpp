#include "cal/facade/host_records.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/grain_common.hpp"
#include "core/grain/state.hpp"
#include "core/json/json_reader.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::cal {
namespace {

using core::KelnoError;
using core::Result;

std::string occurrence_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::duration<long double, std::nano>>(since).count();
  const std::int64_t nanos = ns >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                             : ns <= static_cast<long double>(std::numeric_limits<std::int64_t>::min())
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : static_cast<std::int64_t>(ns);
  return "auto:" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

Result<core::Json> build_tool_call_fields(const ToolCallArgs& a) {
  core::Json fields = core::Json::object();
  fields["tool_name"] = a.name;
  if (a.input) {
    auto input = core::parse_json(*a.input);
    if (!input) {
      return std::unexpected(KelnoError::validation("record_tool_call input must be valid JSON: " + input.error().to_string()));
    }
    fields["input"] = std::move(*input);
  }
  fields["content"] = a.result;
  fields["is_error"] = a.is_error;
  fields["namespace"] = a.ns;
  if (a.thread) fields["session_id"] = *a.thread;
  fields["tool_call_id"] = a.call_id ? *a.call_id : occurrence_id();
  if (a.run_id) fields["run_id"] = *a.run_id;
  if (a.workflow_hash.has_value() != a.node_id.has_value()) {
    return std::unexpected(KelnoError::validation(
        "record_tool_call takes workflow_hash and node_id together (both or neither) \xE2\x80\x94 half an "
        "mg:step_action link is meaningless"));
  }
  if (a.workflow_hash) {
    fields["related_to"] = core::Json::array(
        {core::Json{{"hash", *a.workflow_hash}, {"relation_type", "mg:step_action:" + *a.node_id}}});
  }
  for (const auto& [key, value] : {std::pair{"status", &a.status}, std::pair{"failure_cause", &a.failure_cause},
                                   std::pair{"failure_detail", &a.failure_detail},
                                   std::pair{"executor_kind", &a.executor_kind},
                                   std::pair{"correlation_id", &a.correlation_id}}) {
    if (*value) fields[key] = **value;
  }
  return fields;
}

Result<std::pair<core::Hash, core::Hash>> KelnoFacade::record_run_manifest(std::string_view run_id,
                                                                            std::string_view config) const {
  KELNO_TRY_VOID(check_verb(core::Verb::Write, "agent:harness"));
  KELNO_TRY_VOID(core::validate_run_id(run_id));
  auto parsed = core::parse_json(config);
  if (!parsed) {
    return std::unexpected(KelnoError::validation("run manifest config must be valid JSON: " + parsed.error().to_string()));
  }
  if (!parsed->is_object()) return std::unexpected(KelnoError::validation("run manifest config must be a JSON object"));
  // Fixed time: the configuration's address depends on the configuration alone.
  core::State state(std::move(*parsed));
  state.common().namespace_ = "agent:harness";
  state.common().created_at = 0;
  KELNO_TRY(auto record, state.serialize_dyn());
  core::Fact link("run:" + std::string(run_id), "mg:harness", record.hash.to_hex());
  link.common().namespace_ = "agent:harness";
  const core::AddableDyn* batch[] = {&state, &link};
  KELNO_TRY(auto hashes, with_store([&](store::Kelno& s) { return store::add_batch_inner(s, batch); }));
  return std::pair{hashes[0], hashes[1]};
}

}  // namespace kelno::cal
