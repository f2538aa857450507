// A crash at every I/O call of the host's write verbs that the store's
// and the run layer's crash suites do not reach, run as the module calls
// them: listing the live anonymization mappings (its tier-2 records), a
// read that hands out tokens a vault keeps, installing an embedder (the
// memory's embedding declaration), the host's records (a tool call, a
// run's harness configuration, a corpus export, an adapter) and an
// analyzer's configuration. The machinery is the crash suite's
// (tests/run/crash_harness.hpp, described in io_crash_test.cpp).
//
// Where a verb stamps its record from the system clock (the module's audit
// records, its adds), a clean run and a crashed one cannot write the same
// rows, so a verb that returned success is held to what it must leave
// instead.
//
// CI runs a sample of the calls per verb; KELNO_IO_FAULT_ALL=1 runs every
// one, and KELNO_CRASH_ONLY=<verb name> runs one verb.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cal/facade/host_records.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "core/authz/audit_observation.hpp"
#include "core/authz/verb.hpp"
#include "core/grain/grain_type.hpp"
#include "core/json/json_reader.hpp"
#include "loop/analyzer/roster.hpp"
#include "loop/engine/lifecycle.hpp"
#include "loop_adapter/analyzer_config.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "loop_adapter/review.hpp"
#include "run/crash_harness.hpp"
#include "store/clock.hpp"
#include "store/governance/anon_policies.hpp"
#include "store/governance/anon_vault.hpp"
#include "store/governance/audit_subject.hpp"
#include "store/governance/corpus_exports.hpp"
#include "store/recall/backend_install.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/listing.hpp"
#include "store/recall/structural.hpp"

namespace kelno::crash_host_test {
namespace {

using run::crash_test::crash_everywhere;
using run::crash_test::CrashEnvironment;
using run::crash_test::CrashVerb;
using run::testing::WriteTemplate;
using Facade = std::shared_ptr<cal::KelnoFacade>;

core::KelnoError failed(std::string text) { return core::KelnoError::validation(std::move(text)); }

// ---- anon_mappings ----

// Two namespaces whose egress sessions each hold tokens for the people a
// recall handed out, as a handle's reads leave them.
const std::vector<std::pair<std::string, std::vector<std::string>>> kMinted = {{"team", {"alice", "bob"}},
                                                                              {"ops", {"carol"}}};

void mappings_minted(store::Kelno& s, const std::string&) {
  for (const auto& [ns, people] : kMinted) {
    ASSERT_TRUE(s.meta_put("anon:" + ns, R"({"mode":"egress","scope":"session"})"));
    ASSERT_TRUE(store::reload_anon_policies(s));
    for (const std::string& who : people) {
      core::Fact fact(who, "likes", "tea");
      fact.common().namespace_ = ns;
      fact.common().created_at = 1700000000000;
      ASSERT_TRUE(store::add(s, fact));
      auto read = store::recall(s, ns, who, std::nullopt, 10);
      ASSERT_TRUE(read) << read.error().to_string();
    }
  }
}

core::Result<void> list_mappings(const Facade& facade, const WriteTemplate&) {
  KELNO_TRY(std::string listed, facade->anon_mappings());
  auto parsed = core::parse_json(listed);
  if (!parsed || parsed->size() != kMinted.size()) return std::unexpected(failed("mappings left out: " + listed));
  return {};
}

// The tier-2 "reveal" records a reader finds, oldest first, as their
// contexts.
std::expected<std::vector<core::Json>, std::string> reveal_records(const Facade& facade) {
  store::Listing listing;
  listing.grain_type = core::GrainType::Observation;
  listing.oldest_first = true;
  listing.limit = 100;
  auto grains = facade->with_store(
      [&](store::Kelno& s) { return store::list_grains(s, {std::string(core::kAuditNamespace)}, listing); });
  if (!grains) return std::unexpected("the audit records cannot be read: " + grains.error().to_string());
  std::vector<core::Json> out;
  for (const auto& g : *grains) {
    const core::Json* context = g.find("context");
    if (context != nullptr && context->value("verb", "") == "reveal") out.push_back(*context);
  }
  return out;
}

// A listing that returned: one record per namespace it showed, naming the
// fingerprints of that namespace's values.
std::string each_namespace_audited(const Facade& facade) {
  auto records = reveal_records(facade);
  if (!records) return " " + records.error();
  std::string wrong;
  for (const auto& [ns, people] : kMinted) {
    // Keyed as the memory keys its audit records' fingerprints.
    auto fingerprints = facade->with_store([&](store::Kelno& s) {
      std::vector<std::string> out;
      for (const std::string& who : people) out.push_back(store::audit_subject_fingerprint(s.anon(), who));
      return out;
    });
    if (!fingerprints) return " the memory cannot be reached: " + fingerprints.error().to_string();
    const auto n = std::ranges::count_if(*records, [&](const core::Json& r) {
      return r.value("target", "") == ns && r.value("revealed_fingerprints", core::Json()) == core::Json(*fingerprints);
    });
    if (n != 1) wrong += " " + std::to_string(n) + " reveal records of " + ns + ";";
  }
  if (records->size() != kMinted.size()) wrong += " " + std::to_string(records->size()) + " reveal records in all;";
  return wrong;
}

// ---- the token vault: a read that hands out tokens ----

// A namespace whose policy keeps its tokens in the vault (a sealed memory
// keys it), and two people in it.
void vaulted_people(store::Kelno& s, const std::string&) {
  ASSERT_TRUE(s.meta_put("anon:team", R"({"mode":"egress","scope":"memory","vault":true})"));
  ASSERT_TRUE(store::reload_anon_policies(s));
  for (const char* who : {"alice", "bob"}) {
    core::Fact fact(who, "likes", "tea");
    fact.common().namespace_ = "team";
    fact.common().created_at = 1700000000000;
    ASSERT_TRUE(store::add(s, fact));
  }
}

// A listing of the namespace, as the module's read verbs hand grains out:
// every subject leaves as a token, which the vault keeps before the
// answer is given.
core::Result<void> list_vaulted(const Facade& facade, const WriteTemplate&) {
  store::Listing listing;
  listing.limit = 100;
  KELNO_TRY(auto grains,
            facade->with_store([&](store::Kelno& s) { return store::list_grains(s, {"team"}, listing); }));
  for (const auto& g : grains)
    if (g.get_str("subject") == std::optional<std::string_view>("alice"))
      return std::unexpected(failed("a subject left in the clear"));
  return {};
}

// Each person handed out is kept under one token, and no token names two
// values: a reopened memory reveals what the answer said.
std::string people_vaulted(const Facade& facade) {
  auto pairs = facade->with_store([](store::Kelno& s) -> core::Result<std::vector<core::anon::TokenPair>> {
    if (!s.anon().vault_key) return std::unexpected(failed("no vault key"));
    return store::read_vault(s, *s.anon().vault_key, "team");
  });
  if (!pairs) return " the vault cannot be read: " + pairs.error().to_string();
  std::string wrong;
  std::map<std::string, int> tokens_of;
  std::set<std::string> tokens;
  for (const auto& [token, value] : *pairs) {
    ++tokens_of[value];
    if (!tokens.insert(token).second) wrong += " " + token + " names two values;";
  }
  for (const char* who : {"alice", "bob"})
    if (tokens_of[who] != 1) wrong += " " + std::string(who) + " under " + std::to_string(tokens_of[who]) + " tokens;";
  return wrong;
}

// ---- set_embedder ----

// A backend of width three, as a host's callable or command gives one.
class Embedder final : public store::EmbedBackend {
 public:
  std::size_t dim() const override { return 3; }
  core::Result<store::Vector> embed(std::string_view text) override { return embed_as(text, false); }
  std::string model() const override { return "host-model"; }
  core::Result<store::Vector> embed_as(std::string_view text, bool) override {
    return store::Vector{static_cast<float>(text.size()), 1.0F, 0.5F};
  }
  core::Result<std::vector<store::Vector>> embed_batch(std::span<const std::string> texts, bool as_query) override {
    std::vector<store::Vector> out;
    for (const std::string& text : texts) out.push_back(*embed_as(text, as_query));
    return out;
  }
};

// As the module installs one: its right checked, then the store's install,
// which declares the memory's embedding (the first time).
core::Result<void> install_embedder(const Facade& facade, const WriteTemplate&) {
  KELNO_TRY_VOID(facade->check_verb(core::Verb::Admin, "*"));
  KELNO_TRY(auto warning, facade->with_store([](store::Kelno& s) {
    return store::set_embedder(s, std::make_shared<Embedder>());
  }));
  if (warning) return std::unexpected(failed("installed with a warning: " + *warning));
  return {};
}

// ---- the host's records ----

// A tool call as record_tool_call builds it, beside a run's harness
// records.
core::Result<void> record_tool_call(const Facade& facade, const WriteTemplate&) {
  cal::ToolCallArgs call;
  call.ns = "team";
  call.name = "search";
  call.input = R"({"q":"tea"})";
  call.result = "three hits";
  call.call_id = "call-1";
  call.run_id = "r1";
  KELNO_TRY(core::Json fields, cal::build_tool_call_fields(call));
  KELNO_TRY_VOID(facade->cal_add("tool", fields));
  return {};
}

// The module's add stamps the call from the system clock: a recorded call
// is held to being stored once.
std::string tool_call_stored_once(const Facade& facade) {
  store::Listing listing;
  listing.grain_type = core::GrainType::Tool;
  listing.limit = 100;
  auto grains = facade->with_store([&](store::Kelno& s) { return store::list_grains(s, {"team"}, listing); });
  if (!grains) return " the tool grains cannot be read: " + grains.error().to_string();
  const auto n = std::ranges::count_if(*grains, [](const core::DeserializedGrain& g) {
    return g.get_str("tool_call_id") == std::optional<std::string_view>("call-1") &&
           g.get_str("tool_name") == std::optional<std::string_view>("search");
  });
  return n == 1 ? std::string() : " the call stored " + std::to_string(n) + " times;";
}

core::Result<void> record_run_manifest(const Facade& facade, const WriteTemplate&) {
  KELNO_TRY_VOID(facade->record_run_manifest("r1", R"({"model":"m","tools":["search"]})"));
  return {};
}

// The link is stamped from the system clock: held to the run's link naming
// its configuration, which is stored.
std::string manifest_linked(const Facade& facade) {
  auto found = facade->with_store([](store::Kelno& s) -> core::Result<std::string> {
    KELNO_TRY(auto link, store::latest_stored(s, "agent:harness", "run:r1", "mg:harness"));
    if (!link) return std::string(" no link from the run to its configuration;");
    const auto object = link->get_str("object");
    KELNO_TRY(core::Hash config, core::Hash::from_hex(object.value_or("")));
    KELNO_TRY(auto state, store::get_stored(s, config));
    (void)state;
    return std::string();
  });
  return found ? *found : " the link or its configuration cannot be read: " + found.error().to_string();
}

core::Result<std::string> export_recorded(const Facade& facade) {
  KELNO_TRY(core::Hash manifest, facade->record_corpus_export("RECALL facts", "s3://corpora/a", std::string("trainer"),
                                                              store::now_ms(), {}, {}));
  return manifest.to_hex();
}

core::Result<void> record_corpus_export(const Facade& facade, const WriteTemplate&) {
  KELNO_TRY_VOID(export_recorded(facade));
  return {};
}

// The adapter trained from the export the host recorded first.
core::Result<void> record_adapter(const Facade& facade, const WriteTemplate&) {
  KELNO_TRY(std::string manifest, facade->with_store([](store::Kelno& s) -> core::Result<std::string> {
    KELNO_TRY(auto exports, store::corpus_exports(s));
    if (exports.size() != 1) return std::unexpected(failed(std::to_string(exports.size()) + " exports recorded"));
    return exports.front().manifest_hash;
  }));
  KELNO_TRY_VOID(facade->record_adapter(
      R"({"adapter":{"uri":"file:///a","sha256":"ab"},"base_model":"m","serves_as":"helper"})", manifest,
      "eval-1", store::now_ms()));
  return {};
}

// ---- set_analyzer_config ----

// As the module runs it: the built-in roster, the caller's loop scopes,
// the state superseded with the analyzer's new entry.
core::Result<void> configure_analyzer(const Facade& facade, const WriteTemplate&) {
  const loop_adapter::BorrowedSubstrate substrate(*facade);
  const std::vector<loop::AnalyzerPtr> roster = loop::builtin_analyzers();
  const std::vector<loop::Scope> scopes = loop_adapter::scopes_for(facade->authz());
  auto shown = loop_adapter::set_analyzer_config(substrate, roster, scopes, "loop.duplicate_sweep/1", false,
                                                 core::Json::object());
  if (!shown) return std::unexpected(failed(shown.error().to_string()));
  return {};
}

// The state fact is stamped from the system clock: held to the state the
// loop reads holding the new entry.
std::string analyzer_configured(const Facade& facade) {
  const loop_adapter::BorrowedSubstrate substrate(*facade);
  auto state = loop::load_persisted(substrate);
  if (!state) return " the loop's state cannot be read: " + state.error().to_string();
  const auto entry = state->config.find("loop.duplicate_sweep/1");
  if (entry == state->config.end()) return " the analyzer's entry is not stored;";
  if (entry->second.enabled != std::optional<bool>(false)) return " the analyzer not switched off;";
  return {};
}

std::vector<CrashVerb> host_verbs(bool sealed) {
  std::vector<CrashVerb> verbs;
  // The vault rows, sealed afresh on each run: held to what a reader finds.
  // A failed read handed nothing out; its retry keeps what it hands out.
  if (sealed)
    verbs.push_back({.name = "a read handing out vaulted tokens",
                     .prepare = vaulted_people,
                     .retried = true,
                     .on_facade = list_vaulted,
                     .finished_state = people_vaulted});
  // One record per namespace listed, all of them before any value leaves.
  verbs.push_back({.name = "anon_mappings",
                   .prepare = mappings_minted,
                   .on_facade = list_mappings,
                   .finished_state = each_namespace_audited});
  // The model and the width it declares for the memory, and the later
  // write's fact embedded with it.
  verbs.push_back({.name = "set_embedder", .on_facade = install_embedder});
  // Each one grain, or a configuration and its link, in one batch.
  verbs.push_back(
      {.name = "record_tool_call", .on_facade = record_tool_call, .finished_state = tool_call_stored_once});
  verbs.push_back(
      {.name = "record_run_manifest", .on_facade = record_run_manifest, .finished_state = manifest_linked});
  verbs.push_back({.name = "record_corpus_export", .on_facade = record_corpus_export});
  verbs.push_back({.name = "record_adapter",
                   .on_facade = record_adapter,
                   .prepare_on_facade = [](const Facade& facade) { ASSERT_TRUE(export_recorded(facade)); }});
  // The loop state's new version, in one transaction.
  verbs.push_back(
      {.name = "set_analyzer_config", .on_facade = configure_analyzer, .finished_state = analyzer_configured});
  return verbs;
}

class IoCrashHostVerbs : public CrashEnvironment, public ::testing::WithParamInterface<bool> {};

TEST_P(IoCrashHostVerbs, CrashLosesNoCommittedWorkAndLeavesNoPartialWork) {
  const WriteTemplate t(GetParam(), store::TelemetryMode::Full);
  for (const CrashVerb& verb : host_verbs(t.sealed())) {
    crash_everywhere(t, verb);
    if (::testing::Test::HasFailure()) return;  // one verb's first crash says enough
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, IoCrashHostVerbs, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Sealed" : "Plain"; });

}  // namespace
}  // namespace kelno::crash_host_test
