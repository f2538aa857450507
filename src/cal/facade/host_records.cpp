/*
 * Prepares and stores the records a host program keeps about its own work: tool calls, run
 * configurations, corpus exports and trained adapters. The tool call part only builds the fields
 * and touches no store. The three facade methods first check the right to write to
 * "agent:harness", so a caller without it learns nothing about its input, and then do their store
 * work inside with_store. The address returned for a corpus export is what an adapter registration
 * later takes as its manifest.
 */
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
#include "core/json/debug_quote.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"
#include "store/governance/corpus_exports.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/engine_write.hpp"

namespace kelno::cal {
namespace {

using core::KelnoError;
using core::Result;

// Makes an id for a call that came without one. The process id separates processes, the time
// separates a later process that got the same id, and the counter separates calls within one clock
// tick: process 41 at time 5 gives auto:41-5-0, then auto:41-5-1.
std::string occurrence_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::duration<long double, std::nano>>(since).count();
  // Clamped before the cast, because converting a floating value outside the int64 range is
  // undefined. The comparison includes equality since the maximum may round up to 2^63 as a long
  // double, which no longer fits.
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
    // Parsed so that the field holds the JSON value itself and not its text; without input the key
    // is left out.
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
  // With a generated id, two otherwise equal calls still give different fields.
  fields["tool_call_id"] = a.call_id ? *a.call_id : occurrence_id();
  if (a.run_id) fields["run_id"] = *a.run_id;
  // True when exactly one of the two is given. Past this check, testing workflow_hash alone is
  // enough to read node_id as well, so node "n2" gives the relation "mg:step_action:n2".
  if (a.workflow_hash.has_value() != a.node_id.has_value()) {
    return std::unexpected(KelnoError::validation(
        "record_tool_call takes workflow_hash and node_id together (both or neither) \xE2\x80\x94 half an "
        "mg:step_action link is meaningless"));
  }
  if (a.workflow_hash) {
    fields["related_to"] = core::Json::array(
        {core::Json{{"hash", *a.workflow_hash}, {"relation_type", "mg:step_action:" + *a.node_id}}});
  }
  // The pairs point at the optionals to avoid copying them, hence the double dereference; an
  // absent value leaves no key.
  for (const auto& [key, value] : {std::pair{"status", &a.status}, std::pair{"failure_cause", &a.failure_cause},
                                   std::pair{"failure_detail", &a.failure_detail},
                                   std::pair{"executor_kind", &a.executor_kind},
                                   std::pair{"correlation_id", &a.correlation_id}}) {
    if (*value) fields[key] = **value;
  }
  return fields;
}

// Stores the configuration as a state and a fact that ties the run to it, and returns their
// addresses in that order.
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
  // Serialized ahead of the write because the link must name the state's address. The state must
  // not change after this point, or the link would name an address that is not stored.
  KELNO_TRY(auto record, state.serialize_dyn());
  core::Fact link("run:" + std::string(run_id), "mg:harness", record.hash.to_hex());
  link.common().namespace_ = "agent:harness";
  // The order matters: the hashes are read back by position, state first.
  const core::AddableDyn* batch[] = {&state, &link};
  KELNO_TRY(auto hashes, with_store([&](store::Kelno& s) {
    // A named local, so it lives until the add has returned.
    const store::EngineWrite engine;
    return store::add_batch_inner(s, batch);
  }));
  return std::pair{hashes[0], hashes[1]};
}

Result<core::Hash> KelnoFacade::record_corpus_export(std::string_view selector, std::string_view destination,
                                                     const std::optional<std::string>& recipient,
                                                     std::int64_t exported_at_ms,
                                                     std::vector<std::string> subject_fingerprints,
                                                     std::vector<std::string> source_hashes) const {
  KELNO_TRY_VOID(check_verb(core::Verb::Write, "agent:harness"));
  // The callback moves both lists out, so it can run only once.
  return with_store([&](store::Kelno& s) {
    return store::record_corpus_export(s, selector, destination, recipient, exported_at_ms,
                                       std::move(subject_fingerprints), std::move(source_hashes));
  });
}

// Validates the trainer's reply and the manifest before anything is written. The manifest is
// looked up in one with_store call and the fact is added in a later one.
Result<core::Hash> KelnoFacade::record_adapter(std::string_view reply, std::string_view manifest_hash,
                                               std::string_view evalset_hash, std::int64_t created_at_ms) const {
  KELNO_TRY_VOID(check_verb(core::Verb::Write, "agent:harness"));
  auto parsed = core::parse_json(core::trim_white_space(reply));
  if (!parsed || !parsed->is_object()) {
    const std::string why = parsed ? "expected an object" : parsed.error().to_string();
    return std::unexpected(KelnoError::validation("trainer reply must be a JSON object: " + why));
  }
  core::Json object = std::move(*parsed);
  auto adapter = object.find("adapter");
  if (adapter == object.end() || !adapter->is_object()) {
    return std::unexpected(KelnoError::validation("trainer reply is missing required object \"adapter\""));
  }
  // Missing, not text and blank all count as absent. The text comes back untrimmed.
  auto text_at = [](const core::Json& o, std::string_view key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string() || core::is_blank(it->get_ref<const std::string&>())) return std::nullopt;
    return it->get<std::string>();
  };
  if (!text_at(*adapter, "uri")) return std::unexpected(KelnoError::validation("trainer reply is missing required field adapter.uri"));
  if (!text_at(*adapter, "sha256")) {
    return std::unexpected(KelnoError::validation("trainer reply is missing required field adapter.sha256"));
  }
  if (!text_at(object, "base_model")) {
    return std::unexpected(KelnoError::validation("trainer reply is missing required field base_model"));
  }
  const auto serves_as = text_at(object, "serves_as");
  if (!serves_as) return std::unexpected(KelnoError::validation("trainer reply is missing required field serves_as"));
  auto manifest = core::Hash::from_hex(manifest_hash);
  if (!manifest) {
    return std::unexpected(
        KelnoError::validation("corpus manifest " + core::quote_debug(manifest_hash) + " is not a grain hash"));
  }
  auto grain = with_store([&](store::Kelno& s) { return store::get(s, *manifest); });
  if (!grain) {
    return std::unexpected(
        KelnoError::validation("corpus manifest " + std::string(manifest_hash) + " not found in this memory"));
  }
  // A grain without an observer type compares unequal too, so it is refused like one of another
  // type.
  if (grain->get_str("observer_type") != std::optional<std::string_view>("corpus_export")) {
    return std::unexpected(KelnoError::validation(std::string(manifest_hash) +
                                                  " is not a corpus export manifest \xE2\x80\x94 use the address "
                                                  "record_corpus_export returned"));
  }
  if (core::is_blank(evalset_hash)) {
    return std::unexpected(KelnoError::validation("an adapter registration requires the evalset pin (Rule E1)"));
  }
  // Both pins replace keys of the same name in the reply, so the arguments win over what the
  // trainer sent. Other keys of the reply are kept in the stored fact.
  object["evalset_hash"] = std::string(evalset_hash);
  object["corpus_manifest"] = manifest->to_hex();
  // A serves_as of " m1 " gives the subject "model:m1". Sorted keys make the stored text
  // independent of the order in the reply.
  core::Fact fact("model:" + std::string(core::trim_white_space(*serves_as)), "mg:adapter", core::write_sorted(object));
  fact.common().namespace_ = "agent:harness";
  fact.common().created_at = created_at_ms;
  // The manifest is also recorded as the fact's origin, and the evalset pin as a field of its own,
  // so neither has to be read out of the JSON text.
  fact.common().derived_from = manifest->to_hex();
  fact.common().extra_fields.insert_or_assign("evalset_hash", std::string(evalset_hash));
  return with_store([&](store::Kelno& s) {
    const store::EngineWrite engine;
    return store::add(s, fact);
  });
}

}  // namespace kelno::cal
