/*
 * Resolves workflow plans against an in-memory store and checks the manifest that results: the
 * executor each node is pinned to, or the text of the refusal. Tests add grains, build a plan
 * graph from node names and bindings, and hand it with optional plan fields to
 * `resolve_with_fields`; `resolve` instead reads the plan grain from the store by its hash.
 * `executors` then turns the pins into typed executors, position by position. The last test fills
 * a manifest by hand and needs no store.
 */
#include <gtest/gtest.h>

#include <string>

#include "cal/memory_dir.hpp"
#include "cal/present/query_registry.hpp"
#include "store/kelno.hpp"
#include "core/grain/tool.hpp"
#include "core/grain/workflow.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run/manifest/resolve.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::run::manifest {
namespace {

using run_core::NodeExecutor;
using run_core::PlanGraph;

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.open("m.db");
    ASSERT_TRUE(store_);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // test is marked failed and a placeholder hash lets it run on.
  core::Hash add(const core::AddableDyn& grain) {
    auto h = store::add(*store_, grain);
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? *h : *core::Hash::from_hex(std::string(64, '0'));
  }

  // Name and namespace matter here: a node with no binding is matched to a Definition of its own
  // name in the run's namespace.
  core::Hash definition(std::string name, std::string ns = "team", bool client = false) {
    core::Tool t(std::move(name));
    t.kind = core::ToolKind::Definition;
    t.common().namespace_ = std::move(ns);
    t.common().created_at = 100;
    if (client) t.executor_kind = core::ExecutorKind::Client;
    return add(t);
  }

  // Links the first node to each of the others: {a, b, c} gives a→b and a→c, and a single node
  // gives no edges. Bindings must be set before `build`, which takes the workflow as it stands.
  PlanGraph graph(std::vector<std::string> nodes, std::map<std::string, std::string> bindings = {}) {
    core::Workflow wf(nodes);
    for (std::size_t i = 1; i < nodes.size(); ++i) wf.edges.push_back({nodes[0], nodes[i], std::nullopt, std::nullopt});
    wf.bindings = std::move(bindings);
    return *PlanGraph::build(wf);
  }

  // The result points at `plan`, so the graph must outlive it; callers keep it in a named local.
  // The plan hash of 64 `e` digits names no stored grain, which does not matter to
  // `resolve_with_fields` but makes `resolve` refuse.
  ResolveArgs args(const PlanGraph& plan, bool allow_abstract = true) {
    ResolveArgs a{"team", "r1", *core::Hash::from_hex(std::string(64, 'e')), &plan, "agent:me", {}, 60,
                  core::Json{{"q", 1}}, allow_abstract};
    return a;
  }

  std::string pins(const RunManifest& m) {
    std::string out;
    for (const PinnedTool& p : m.pinned) out += (out.empty() ? "" : " ") + p.node + ":" + p.executor;
    return out;
  }

  cal::testing_support::MemoryDir dir_;
  std::unique_ptr<store::Kelno> store_;
};

TEST_F(Resolve, UnboundNodesAreAbstractOnlyWhenAModelIsAttached) {
  const PlanGraph plan = graph({"plan", "write"});
  auto m = resolve_with_fields(*store_, args(plan), std::nullopt);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(pins(*m), "plan:abstract write:abstract");
  EXPECT_EQ(m->redaction, "none");
  EXPECT_EQ(m->ask_ttl_sec, 60);
  EXPECT_EQ(m->input, (core::Json{{"q", 1}}));
  // The same plan with `allow_abstract` off. Both nodes are unbound, and the refusal names the
  // first.
  auto refused = resolve_with_fields(*store_, args(plan, false), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "RUN-E006: node 'plan' is abstract (no binding, no matching tool definition) and no tool-calling LLM is "
            "configured");
}

TEST_F(Resolve, PinsDefinitionsReadsAndSubgraphs) {
  const core::Hash fetch = definition("fetch");
  // `lookup` has both a matching Definition and a declared read. The read wins: the node is pinned
  // to memory under `mg:recall` with an empty tool hash.
  definition("lookup");
  const core::Hash sub = add(core::Workflow({"inner"}));
  // Bindings are accepted in upper-case hex, while the pin below holds the lower-case form from
  // `to_hex`. The cast to unsigned char is needed because `toupper` is undefined for negative
  // values.
  std::string upper = sub.to_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const PlanGraph plan = graph({"fetch", "lookup", "child"}, {{"child", upper}});
  const PlanFields fields{{"reads", *core::parse_json(R"({"lookup":{"op":"recall","subject":"u"}})")},
                          {"reducers", *core::parse_json(R"({"count":"sum"})")}};
  auto m = resolve_with_fields(*store_, args(plan, false), fields);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(pins(*m), "fetch:host lookup:memory child:subgraph");
  EXPECT_EQ(m->pinned[0].tool_hash, fetch.to_hex());
  EXPECT_EQ(m->pinned[1].tool_name, "mg:recall");
  EXPECT_EQ(m->pinned[1].tool_hash, "");
  EXPECT_EQ(m->pinned[2].tool_hash, sub.to_hex());
  EXPECT_EQ(m->reducers, (std::map<std::string, std::string>{{"count", "sum"}}));

  // Entries line up with `m->pinned` by index, and `std::get` throws if an entry holds another
  // kind.
  const auto ex = executors(*m);
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(std::get<NodeExecutor::Host>(ex[0].value).tool_name, "fetch");
  EXPECT_EQ(std::get<NodeExecutor::MemoryRead>(ex[1].value).op, "recall");
  EXPECT_EQ(std::get<NodeExecutor::Subgraph>(ex[2].value).tool_hash, sub.to_hex());
}

TEST_F(Resolve, BindingAndNamespaceRefusals) {
  const PlanGraph not_hex = graph({"a"}, {{"a", "tool:fetch"}});
  EXPECT_EQ(resolve_with_fields(*store_, args(not_hex), std::nullopt).error().to_string(),
            "RUN-E004: unresolved reference: binding for node 'a' is not a content address");
  // Well-formed hex that names no grain, so it passes the address check and fails in the store,
  // whose error is carried inside the refusal.
  const PlanGraph missing = graph({"a"}, {{"a", std::string(64, 'c')}});
  const std::string text = resolve_with_fields(*store_, args(missing), std::nullopt).error().to_string();
  EXPECT_TRUE(text.starts_with("RUN-E004: unresolved reference: binding for node 'a': MEM-E001")) << text;

  definition("only_there", "ops");
  const PlanGraph plan = graph({"only_there"});
  // Abstract nodes are allowed here, yet the node is refused: the plan's own namespace `ops` holds
  // a Definition of that name, so the run was probably started in the wrong namespace.
  const PlanFields elsewhere{{"namespace", "ops"}};
  EXPECT_EQ(resolve_with_fields(*store_, args(plan), elsewhere).error().to_string(),
            "RUN-E004: unresolved reference: node 'only_there' has no binding, and namespace 'team' — where this run "
            "reads and journals — holds no Tool Definition named 'only_there'. The plan grain itself lives in "
            "namespace 'ops', which does. Start the run there (a handle opened with `ns=\"ops\"`), or bind the node to a Definition by hash "
            "so it resolves from any namespace");
  // With the plan in the run's own namespace, `ops` is not consulted and the node becomes
  // abstract, although the Definition there still exists.
  const PlanFields here{{"namespace", "team"}};
  EXPECT_EQ(pins(*resolve_with_fields(*store_, args(plan), here)), "only_there:abstract");
}

TEST_F(Resolve, ReducerRefusalsFollowKeyOrder) {
  const PlanGraph plan = graph({"a"});
  // Gives "ok" and the number of reducers on success, so accepted and refused inputs are checked
  // in the same form.
  auto reducers = [&](const char* value) {
    const PlanFields fields{{"reducers", *core::parse_json(value)}};
    auto m = resolve_with_fields(*store_, args(plan), fields);
    return m ? std::string("ok ") + std::to_string(m->reducers.size()) : m.error().to_string();
  };
  EXPECT_EQ(reducers(R"({"a":"sum","b":5})"), "RUN-E019: invalid workflow: reducer for state key 'b' is not a string");
  EXPECT_EQ(reducers(R"({"a":5,"b":"avg"})"), "RUN-E019: invalid workflow: reducer for state key 'a' is not a string");
  EXPECT_EQ(reducers(R"({"a":"avg"})"),
            "RUN-E019: invalid workflow: unknown reducer 'avg' for state key 'a' (builtins: [\"lww\", \"append\", "
            "\"sum\", \"max\", \"min\"])");
  // A `reducers` field that is not an object counts as having none, rather than being refused.
  EXPECT_EQ(reducers("[1]"), "ok 0");
  EXPECT_EQ(reducers("{}"), "ok 0");
}

TEST_F(Resolve, QueryReadsPinTheirSavedQuery) {
  const PlanGraph plan = graph({"a"});
  const PlanFields fields{{"reads", *core::parse_json(R"({"a":{"op":"query","name":"digest"}})")}};
  EXPECT_EQ(resolve_with_fields(*store_, args(plan), fields).error().to_string(),
            "RUN-E031: read 'a' names saved query \"digest\", which cannot be served: no saved query has that name");
  // This row has no `params`, which is accepted and pinned as an empty `declared` list.
  ASSERT_TRUE(store_->meta_put("qry:digest", R"({"body":"RECALL facts"})"));
  auto m = resolve_with_fields(*store_, args(plan), fields);
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(m->pinned.size(), 1U);
  ASSERT_TRUE(m->pinned[0].read);
  // Fields the read left out are filled in: `into` takes the node name, `ns` the run's namespace,
  // and both parameter maps are empty.
  EXPECT_EQ(core::write_sorted(*m->pinned[0].read),
            R"({"body":"RECALL facts","body_hash":")" + cal::query_body_hash("RECALL facts") +
                R"(","declared":[],"into":"a","name":"digest","ns":"team","op":"query","params":{},"params_from":{}})");
}

TEST_F(Resolve, AStoredPlanIsReadAndAnUnreadableOneRefused) {
  core::Workflow wf({"a"});
  wf.common().namespace_ = "team";
  const core::Hash stored = add(wf);
  const PlanGraph plan = graph({"a"});
  ResolveArgs ok = args(plan);
  // Replaces the made-up hash from `args` with that of a stored grain; the second `resolve` below
  // keeps the made-up one and is refused.
  ok.plan_hash = stored;
  auto m = resolve(*store_, ok);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->plan_hash, stored.to_hex());
  const std::string text = resolve(*store_, args(plan)).error().to_string();
  EXPECT_TRUE(text.starts_with("RUN-E004: unresolved reference: workflow: MEM-E001")) << text;
}

TEST_F(Resolve, InputRefill) {
  RunManifest m;
  m.input = core::Json{{"keep", true}};
  // With no `input_ref` set, the input already in the manifest is kept as it is.
  EXPECT_TRUE(resolve_input(m, *store_));
  EXPECT_EQ(m.input, (core::Json{{"keep", true}}));
  m.input_ref = "nope";
  EXPECT_EQ(resolve_input(m, *store_).error().to_string(),
            "RUN-E010: checkpoint does not match the run manifest: input_ref \"nope\" is not a content address");
  m.run_id = "r9";
  // A valid address with no grain behind it. The manifest still holds its inline input, but once a
  // reference is set, failing to read it is a refusal, not a fallback.
  m.input_ref = std::string(64, 'd');
  EXPECT_EQ(resolve_input(m, *store_).error().to_string(),
            "RUN-E004: unresolved reference: run 'r9' stores its input as grain " + std::string(64, 'd') +
                ", which is no longer readable — the input a run replays from cannot be reconstructed, so verify and "
                "resume refuse rather than replay against a different run");
}

TEST(ManifestPins, ExecutorsDeciderAndModelPins) {
  RunManifest m;
  // The hash is built from the node, not the tool name, so two pins of the same tool can be told
  // apart below.
  auto pin = [](std::string node, std::string name, std::string executor) {
    return PinnedTool{node, "h-" + node, std::move(name), std::move(executor), {}, {}, {}, {}, {}, {}, {}};
  };
  m.pinned = {pin("a", "search", "host"), pin("d1", "d1", "decide"), pin("b", "search", "host"),
              pin("d2", "d2", "decide"), pin("c", "approve", "client"), pin("x", "x", "abstract"),
              pin("odd", "odd", "wasm-thing")};
  m.pinned[4].ask_kind = "confirmation";
  const auto ex = executors(m);
  const auto& offered = std::get<NodeExecutor::Abstract>(ex[5].value).tools;
  // Of seven pins, the abstract node is offered one tool. Nodes `a` and `b` both pin `search`,
  // which is listed once with the hash of the first; the decide, client and `wasm-thing` pins are
  // not offered.
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].tool_hash, "h-a");
  // An ask kind of "confirmation", set on node `c` above, makes this client ask something other
  // than an approval.
  EXPECT_FALSE(std::get<NodeExecutor::Client>(ex[4].value).approval);
  EXPECT_TRUE(std::holds_alternative<NodeExecutor::Host>(ex[6].value));  // an unknown executor word is a host tool
  // Both `d1` and `d2` need a decider; the refusal names the first. The 25 characters compared end
  // just after "is a ".
  EXPECT_EQ(with_decider_pin(m, std::nullopt).error().to_string().substr(0, 25), "RUN-E030: node 'd1' is a ");
  EXPECT_TRUE(with_decider_pin(m, DeciderPin{"cmd", true}));
  EXPECT_EQ(with_engine_pin(m).engine, (EnginePin{"1.12.1", 1}));

  const LlmPin full{"p", "m", std::nullopt, "t", "0123456789abcdef"};
  // The profile is cut to its first 12 characters, and the unset region is left out.
  EXPECT_EQ(llm_describe(full), "p:m tag=t profile=0123456789ab");
  EXPECT_EQ(llm_describe(LlmPin{"p", "m", {}, {}, {}}), "p:m");
  LlmPin regional = full;
  regional.region = "eu";
  // A region set on one side and not on the other is enough for a mismatch, even with the other
  // fields equal.
  EXPECT_FALSE(llm_matches(full, regional));
  EXPECT_TRUE(llm_matches(full, full));
}

}  // namespace
}  // namespace kelno::run::manifest
