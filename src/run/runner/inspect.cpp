// Inspecting one run: it only reads grains, the manifest and the journal
// head the run's newest checkpoint carries (with the records after it).
#include <algorithm>
#include <utility>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/json/json_writer.hpp"
#include "run/err_run.hpp"
#include "run/journal/machinery_head.hpp"
#include "run/journal/recorded_outcome.hpp"
#include "run/journal/run_head.hpp"
#include "run/manifest/persist.hpp"
#include "run/runner/inspect_cache.hpp"
#include "run/runner/runner.hpp"
#include "run/step_context.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;

std::string pinned_json(const std::vector<manifest::PinnedTool>& pinned) {
  Json out = Json::array();
  for (const manifest::PinnedTool& p : pinned) {
    Json item = {{"node", p.node}, {"tool", p.tool_name}, {"executor", p.executor}};
    if (p.executor_uri) item["executor_uri"] = *p.executor_uri;
    if (p.runtime) item["runtime"] = *p.runtime;
    if (p.capabilities) item["capabilities"] = *p.capabilities;
    if (p.read) item["read"] = *p.read;
    out.push_back(std::move(item));
  }
  return core::write_sorted(out);
}

ManifestFacts facts_of(const manifest::RunManifest& m) {
  ManifestFacts f;
  f.plan_hash = m.plan_hash;
  f.principal = m.principal;
  f.pinned = pinned_json(m.pinned);
  f.budgets = m.budgets.serialize();
  if (m.fork_of) f.fork_of = Json{{"base_run", m.fork_of->base_run}, {"base_superstep", m.fork_of->base_superstep}};
  f.limits = {{"llm_max_tokens", m.llm_max_tokens.value_or(kDefaultLlmMaxTokens)},
              {"max_effects_per_attempt", m.max_effects_per_attempt.value_or(kDefaultMaxEffectsPerAttempt)},
              {"llm_context_tokens", m.llm_context_tokens ? Json(*m.llm_context_tokens) : Json(nullptr)},
              {"llm_tool_result_chars", m.llm_tool_result_chars ? Json(*m.llm_tool_result_chars) : Json(nullptr)}};
  return f;
}

// What an inspection shows of the run's manifest, and the namespace its
// link names (empty when none).
struct InspectedManifest {
  std::shared_ptr<const ManifestFacts> facts;
  std::string run_ns;
};

std::optional<core::Hash> address_in(std::optional<std::string_view> hex) {
  if (!hex) return std::nullopt;
  auto parsed = core::Hash::from_hex(*hex);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool stored_as(store::Kelno& s, const core::Hash& address, const store::Bytes& record) {
  auto stored = store::blob_by_hash(s.db(), address);
  return stored && *stored && **stored == record;
}

// The kept entry of the manifest the run's link names, when its records
// are still stored as they were; none sends the caller to the full read,
// which also gives every error.
std::optional<InspectedManifest> kept_manifest(store::Kelno& s, const InspectCache& cache, std::string_view run_id) {
  auto link = journal::machinery_head(s, manifest::kHarnessNs, run_id, manifest::kHarnessRelation);
  if (!link || !*link) return std::nullopt;
  auto config = address_in((*link)->get_str("object"));
  if (!config) return std::nullopt;
  auto entry = cache.find(*config);
  if (!entry || !stored_as(s, *config, entry->config_record)) return std::nullopt;
  if (entry->input && !stored_as(s, *entry->input, entry->input_record)) return std::nullopt;
  InspectedManifest out{entry->facts, {}};
  if (auto v = (*link)->get_str("run_ns")) out.run_ns = std::string(*v);
  return out;
}

// The manifest read and decoded whole, as every other verb reads it; kept
// in `cache` when there is one and its records read back.
RunResult<InspectedManifest> read_manifest(store::Kelno& s, InspectCache* cache, std::string_view run_id) {
  auto loaded = manifest::load_run(s, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  const manifest::RunManifest* m = &loaded->manifest;
  auto facts = std::make_shared<const ManifestFacts>(facts_of(*m));
  InspectedManifest out{facts, loaded->run_ns};
  {
    const std::optional<core::Hash> config = loaded->config;
    auto input = m->input_ref ? address_in(*m->input_ref) : std::nullopt;
    if (cache != nullptr && config && (input || !m->input_ref)) {
      auto config_record = store::blob_by_hash(s.db(), *config);
      auto input_record = input ? store::blob_by_hash(s.db(), *input) : core::Result<std::optional<store::Bytes>>{};
      if (config_record && *config_record && input_record && (!input || *input_record)) {
        cache->keep(std::make_shared<const InspectCacheEntry>(InspectCacheEntry{
            *config, std::move(**config_record), input, input ? std::move(**input_record) : store::Bytes{}, facts}));
      }
    }
  }
  return out;
}

Json member_or_null(const Json& state, std::string_view key) {
  if (!state.is_object()) return nullptr;
  auto it = state.find(key);
  return it == state.end() ? Json(nullptr) : *it;
}

// "Idle" as stored, "finished" for a Finished object, "open" for any other
// value; null without a phase.
Json phase_of(const Json& state) {
  if (!state.is_object()) return nullptr;
  auto it = state.find("phase");
  if (it == state.end()) return nullptr;
  if (it->is_string()) return *it;
  if (it->is_object() && it->contains("Finished")) return "finished";
  return "open";
}

}  // namespace

RunResult<InspectReport> Runner::inspect(std::string_view run_id) const {
  KELNO_TRY_VOID(check_run_verb(core::Verb::Read));
  // The link and the manifest are read under one hold, so they agree.
  auto read = facade_->with_store([&](store::Kelno& s) -> RunResult<InspectedManifest> {
    if (inspect_cache_) {
      if (auto kept = kept_manifest(s, *inspect_cache_, run_id)) return std::move(*kept);
    }
    return read_manifest(s, inspect_cache_.get(), run_id);
  });
  if (!read) return std::unexpected(err_run(read.error()));
  if (!*read) return std::unexpected(read->error());
  const InspectedManifest& manifest = **read;
  KELNO_TRY_VOID(check_run_namespace(run_id, manifest.run_ns));
  const ManifestFacts& facts = *manifest.facts;
  // The head carried by the newest checkpoint, not the whole journal: a
  // dashboard asks every few seconds, and a day-long run must not cost its
  // length each time.
  auto head = facade_->with_store([&](store::Kelno& s) { return journal::run_head(s, ns_, run_id); });
  if (!head) return std::unexpected(err_run(head.error()));

  InspectReport r;
  r.run_id = std::string(run_id);
  r.plan_hash = facts.plan_hash;
  r.principal = facts.principal;
  r.pinned = facts.pinned;
  r.budgets = facts.budgets;
  r.fork_of = facts.fork_of;
  r.checkpoints = head->checkpoints;
  r.journal_entries = head->entries;
  // The latest checkpoint's members the report shows, kept with the head.
  const Json& state = head->summary;
  r.superstep = member_or_null(state, "superstep");
  r.phase = phase_of(state);
  if (r.phase != Json("finished")) {
    // A run whose outcome record is stored finished, whatever checkpoint
    // is newest now (its terminal one was erased): resume says the same.
    auto outcome = facade_->with_store([&](store::Kelno& s) { return journal::recorded_outcome(s, run_id); });
    if (!outcome) return std::unexpected(err_run(outcome.error()));
    if (*outcome) r.phase = "finished";
  }
  r.spent = member_or_null(state, "spent");
  Json asks = member_or_null(state, "pending_asks");
  r.pending_asks = asks.is_null() ? Json::object() : std::move(asks);

  const journal::PauseLog& pauses = head->pauses;
  if (pauses.open && r.phase != Json("finished")) {
    const journal::PauseRequest& request = *pauses.open;
    Json pause = {{"status", pauses.paused ? "paused" : "requested"},
                  {"request", request.request},
                  {"paused_by", request.paused_by},
                  {"because", request.because},
                  {"requested_at", request.requested_at}};
    if (pauses.paused) {
      pause["paused_at"] = pauses.paused_at;
      pause["superstep"] = pauses.paused_superstep;
      r.phase = "paused";
    }
    r.pause = std::move(pause);
  }

  r.limits = facts.limits;
  return r;
}

void Runner::keep_inspection(std::string_view run_id) const {
  if (!inspect_cache_) return;
  (void)facade_->with_store([&](store::Kelno& s) -> RunResult<void> {
    if (kept_manifest(s, *inspect_cache_, run_id)) return {};
    auto read = read_manifest(s, inspect_cache_.get(), run_id);
    if (!read) return std::unexpected(read.error());
    return {};
  });
}

}  // namespace kelno::run::runner
