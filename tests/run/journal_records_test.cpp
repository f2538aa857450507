/*
 * Writes each kind of run record through its own writer, reads the stored grain back and compares
 * chosen fields with exact JSON text. That pins names, types and values, and the checks for absent
 * fields pin what a writer must leave out. The hash one writer returns goes into the next: a
 * result supersedes its intent, a checkpoint derives from the one before it, and pause events name
 * their request. The harness records come last, and they live in a namespace apart from the run's
 * own.
 */
#include <gtest/gtest.h>

#include <string>

#include "cal/memory_dir.hpp"
#include "core/grain/fact.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run/journal/effect_record.hpp"
#include "run/journal/harness_records.hpp"
#include "run/journal/run_records.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::journal {
namespace {

using core::Json;
using run_core::EffectKind;
using run_core::EffectOutcome;
using run_core::FailCause;
using run_core::JournalKey;
using run_core::NodeExecutor;

class Records : public ::testing::Test {
 protected:
  // stored() and the tests dereference store_ unchecked; the fatal assertion keeps a test body
  // from running when the store did not open.
  void SetUp() override {
    store_ = dir_.open("m.db");
    ASSERT_TRUE(store_);
  }

  // The records are written here as the run machinery writes them.
  store::MachineryWrite machinery_;

  // Takes the writer's whole result and not a bare hash, so a call can be passed straight in and
  // its error is reported here. The grain comes from the store, so the checks see what was kept
  // and not what was handed in.
  core::DeserializedGrain stored(const core::Result<core::Hash>& h) {
    EXPECT_TRUE(h) << h.error().to_string();
    auto g = store::get_stored(*store_, *h);
    EXPECT_TRUE(g) << g.error().to_string();
    return *g;
  }

  // The stored fields a journal reader sees, minus those every grain has.
  static std::string fields(const core::DeserializedGrain& g, std::initializer_list<std::string_view> keys) {
    // A key the grain lacks is left out, not written as null, so a missing field changes the text
    // and fails the comparison. The output is sorted, so the order of keys does not matter.
    Json out = Json::object();
    for (std::string_view k : keys)
      if (const Json* v = g.find(k)) out[std::string(k)] = *v;
    return core::write_sorted(out);
  }

  // Tests presence and not value: a field stored as an empty string, as task_path is, still counts
  // as there.
  static bool has(const core::DeserializedGrain& g, std::string_view key) { return g.find(key) != nullptr; }

  // The store must be gone before its directory, which this order of declaration ensures.
  cal::testing_support::MemoryDir dir_;
  std::unique_ptr<store::Kelno> store_;
  const core::Hash plan_ = *core::Hash::from_hex(std::string(64, 'a'));
  // Run r1, empty task path, node fetch, attempt 1, effect sequence 0. The tool_call_id is
  // computed from this key alone, which is why an intent and its result carry the same one.
  const JournalKey key_{"r1", "", "fetch", 1, 0, EffectKind::Tool};
};

TEST_F(Records, IntentAndSuccessfulResultShareTheirIdentityAndTheResultSupersedes) {
  const NodeExecutor host = NodeExecutor::Host{std::string(64, 'b'), "fetch"};
  auto intent = write_intent(*store_, "team", "r1", plan_, key_, host, Json{{"q", 1}}, 3, 1000, "agent:me");
  const core::DeserializedGrain i = stored(intent);
  EXPECT_EQ(fields(i, {"tool_name", "spec_hash", "status", "input", "tool_call_id", "run_id", "task_path", "node",
                       "attempt", "effect_seq", "superstep", "effect_kind", "author_did", "created_at", "namespace"}),
            R"({"attempt":1,"author_did":"agent:me","created_at":1000,"effect_kind":"tool","effect_seq":0,)"
            R"("input":{"q":1},"namespace":"team","node":"fetch","run_id":"r1","spec_hash":")" +
                std::string(64, 'b') + R"(","status":"pending","superstep":3,"task_path":"","tool_call_id":")" +
                key_.tool_call_id() + R"(","tool_name":"fetch"})");
  // A host executor is recorded without an executor_kind. Among the executors in
  // ToolNamesByExecutor, only the client one gets the field.
  EXPECT_FALSE(has(i, "executor_kind"));

  // The usage reads journal bytes, input tokens, output tokens, micros of USD. The 7 is the length
  // of {"a":1} as compact JSON, which outcome_journal_bytes works out from the value alone.
  const EffectOutcome ok = EffectOutcome::Success{Json{{"a", 1}}, {7, 10, 20, 30}};
  EXPECT_EQ(outcome_journal_bytes(ok), 7u);
  // The result carries the superstep it settled in, 4, and not the intent's 3.
  core::Tool result = result_tool("team", "r1", plan_, key_, host, ok, 4, 2000, "agent:me");
  auto result_hash = store::supersede(*store_, *intent, result);
  const core::DeserializedGrain r = stored(result_hash);
  EXPECT_EQ(fields(r, {"status", "tool_content", "usage_input_tokens", "usage_output_tokens", "usage_usd_micros",
                       "usage_journal_bytes", "superstep", "tool_call_id", "created_at"}),
            R"({"created_at":2000,"status":"completed","superstep":4,"tool_call_id":")" + key_.tool_call_id() +
                R"(","tool_content":"{\"a\":1}","usage_input_tokens":10,"usage_journal_bytes":7,)"
                R"("usage_output_tokens":20,"usage_usd_micros":30})");
  EXPECT_EQ(r.get_str("tool_content")->size(), 7u);
  // The input is not stored twice: a reader who starts from the result reaches it through
  // derived_from, which names the intent.
  EXPECT_FALSE(has(r, "input"));
  EXPECT_EQ(r.get_str("derived_from"), intent->to_hex());
  // The same result again finds its work done (a retry after a lost
  // answer); any other version of the intent is refused.
  auto again = store::supersede(*store_, *intent, result);
  ASSERT_TRUE(again) << again.error().to_string();
  // An equal hash shows that the retry got the existing result back. This needs the retry to carry
  // the same content, time included.
  EXPECT_EQ(*again, *result_hash);
  core::Fact other("someone", "says", "something else");
  auto refused = store::supersede(*store_, *intent, other);
  ASSERT_FALSE(refused);
  // The code is checked as well as the failure, so that an unrelated error cannot pass for the
  // refusal of a second successor.
  EXPECT_EQ(refused.error().code(), "MEM-E002");
}

TEST_F(Records, FailedResultCarriesCauseDetailAndOnlyItsJournalBytes) {
  const EffectOutcome failed = EffectOutcome::Failure{FailCause::Timeout, "slow", 0};
  // A failure is measured by its detail text: "slow" is four bytes, and the cause adds nothing.
  EXPECT_EQ(outcome_journal_bytes(failed), 4u);
  const core::Tool t = result_tool("team", "r1", plan_, key_, NodeExecutor::Host{"", "fetch"}, failed, 1, 5, "me");
  auto h = store::add(*store_, t);
  const core::DeserializedGrain g = stored(h);
  EXPECT_EQ(fields(g, {"status", "is_error", "failure_cause", "failure_detail", "usage_journal_bytes"}),
            R"({"failure_cause":"timeout","failure_detail":"slow","is_error":true,"status":"failed",)"
            R"("usage_journal_bytes":4})");
  // Figures a failure does not have are left out and not stored as zero. spec_hash is missing for
  // another reason: the host executor was given an empty one.
  for (std::string_view absent : {"usage_input_tokens", "usage_output_tokens", "usage_usd_micros", "tool_content",
                                  "spec_hash"})
    EXPECT_FALSE(has(g, absent)) << absent;
}

TEST_F(Records, ToolNamesByExecutor) {
  // An empty expected text stands for a value the tool does not carry.
  struct Case {
    NodeExecutor executor;
    EffectKind kind;
    std::string name, spec_hash, executor_kind, effect_kind;
  };
  const std::string h(64, 'c');
  // Executors that have a name of their own, such as approve and route, pass it on unchanged; the
  // others get a name starting with "mg:". A memory read takes the rest from its op, so "recall"
  // gives mg:recall, and an op that is not a string leaves the bare prefix instead of failing.
  const std::vector<Case> cases{
      {NodeExecutor::Abstract{}, EffectKind::Llm, "mg:llm", "", "", "llm"},
      {NodeExecutor::memory_read(Json{{"op", "recall"}}), EffectKind::Tool, "mg:recall", "", "", "tool"},
      {NodeExecutor::memory_read(Json{{"op", 3}}), EffectKind::Tool, "mg:", "", "", "tool"},
      {NodeExecutor::Subgraph{h}, EffectKind::Tool, "mg:subgraph", h, "", "tool"},
      {NodeExecutor::Client{h, "approve", true}, EffectKind::Tool, "approve", h, "client", "tool"},
      {NodeExecutor::Decide{h, "route"}, EffectKind::Tool, "route", h, "", "tool"},
  };
  for (const Case& c : cases) {
    JournalKey key = key_;
    key.kind = c.kind;
    const core::Tool t = base_tool(key, c.executor, "team", plan_, 1, "me");
    EXPECT_EQ(t.tool_name, c.name);
    EXPECT_EQ(t.spec_hash.value_or(""), c.spec_hash) << c.name;
    EXPECT_EQ(t.executor_kind ? std::string(core::as_str(*t.executor_kind)) : "", c.executor_kind) << c.name;
    ASSERT_EQ(t.common().related_to.size(), 1u);
    // The relation names the plan's node, fetch from the key, and not the tool, so it is the same
    // in every case while tool_name changes.
    EXPECT_EQ(t.common().related_to[0].relation_type, "mg:step_action:fetch");
    core::Tool with_keys = t;
    // key_extras edits the tool it is given, and effect_kind is looked up among the extra fields
    // afterwards. It follows the key's kind and not the executor.
    key_extras(with_keys, key, 2, "r1");
    EXPECT_EQ(with_keys.common().extra_fields.at("effect_kind"), c.effect_kind) << c.name;
  }
}

TEST_F(Records, MemoryReadResultKeepsWhatItRead) {
  const NodeExecutor read = NodeExecutor::memory_read(Json{{"op", "recall"}});
  auto intent = write_intent(*store_, "team", "r1", plan_, key_, read, Json::object(), 1, 10, "me");
  ASSERT_TRUE(intent);
  // The outcome is an empty array, two bytes as JSON. What was read is passed separately and comes
  // back as a JSON object under "read", whereas tool_content holds its value as text.
  auto result = write_result_with_read(*store_, "team", "r1", plan_, *intent, key_, read,
                                       EffectOutcome::Success{Json::array(), {2, 0, 0, 0}}, Json{{"op", "recall"}}, 1,
                                       11, "me");
  EXPECT_EQ(stored(result).find("read")->dump(), R"({"op":"recall"})");
}

TEST_F(Records, CheckpointChainsToThePreviousOne) {
  run_core::DecisionRecord decisions;
  decisions.superstep = 1;
  auto first = write_checkpoint(*store_, "team", "r1", Json{{"superstep", 1}}, decisions, 100, std::nullopt, "me");
  const core::DeserializedGrain a = stored(first);
  // The first checkpoint has no derived_from field at all, so a reader can take its absence as the
  // start of the chain.
  EXPECT_FALSE(has(a, "derived_from"));
  EXPECT_EQ(a.get_bool("checkpoint"), true);
  // This number comes from the decision record. The checkpoints in journal_load_test.cpp pass a
  // scheduler state without a superstep and are still sorted by it.
  EXPECT_EQ(a.get_u64("superstep"), 1u);
  // Scheduler state and decisions sit side by side in the context, each under its own key, so
  // either can be read without the other.
  EXPECT_EQ(a.find("context")->at("scheduler"), (Json{{"superstep", 1}}));
  EXPECT_EQ(a.find("context")->at("decisions"), run_core::decision_record_to_json(decisions));
  decisions.superstep = 2;
  auto second = write_checkpoint(*store_, "team", "r1", Json{{"superstep", 2}}, decisions, 200, *first, "me");
  EXPECT_EQ(stored(second).get_str("derived_from"), first->to_hex());
}

TEST_F(Records, RunFactsAndTheirPauseEvents) {
  auto input = write_input(*store_, "team", "r1", "steer left", 10, "user:ann");
  const core::DeserializedGrain in = stored(input);
  EXPECT_EQ(fields(in, {"subject", "relation", "object", "run_id", "author_did"}),
            R"({"author_did":"user:ann","object":"steer left","relation":"mg:run_input","run_id":"r1","subject":"run:r1"})");
  // An input is a run fact as well, but no pause event. The empty answer lets a reader offer every
  // fact to pause_event and skip those that are none.
  EXPECT_FALSE(pause_event(in));

  // Two equal requests stay two grains through their ordinal.
  auto r1 = write_pause_request(*store_, "team", "r1", "", 0, 20, "user:ann");
  // Text, time and author equal those of the first request. Without the different ordinal the two
  // would have the same content and so the same hash.
  auto r2 = write_pause_request(*store_, "team", "r1", "", 1, 20, "user:ann");
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(*r1, *r2);
  // A request is known by the hash of its own grain. Applied and released events carry that hash
  // as their object, which is how they are matched to it.
  EXPECT_EQ(pause_event(stored(r1)), PauseEvent(PauseEvent::Request{PauseRequest{r1->to_hex(), "user:ann", "", 20}}));
  auto applied = write_pause_applied(*store_, "team", "r1", r1->to_hex(), 4, 30, "runner");
  EXPECT_EQ(pause_event(stored(applied)), PauseEvent(PauseEvent::Applied{r1->to_hex(), 4, 30}));
  auto released = write_pause_released(*store_, "team", "r1", r1->to_hex(), 40, "runner");
  EXPECT_EQ(pause_event(stored(released)), PauseEvent(PauseEvent::Released{r1->to_hex(), "runner", 40}));
}

TEST_F(Records, PauseFactsWithoutAuthorOrObjectReadWithDefaults) {
  // Writes a complete fact and then strips fields from the copy read back, which gives pause_event
  // a grain with gaps while its hash stays that of the stored one.
  auto plain = [&](std::string relation, std::optional<std::string> object) {
    core::DeserializedGrain g = stored(store::add(*store_, core::Fact("run:r1", relation, "x").namespace_("team")));
    g.fields.erase("author_did");
    g.fields.erase("created_at");
    if (object)
      g.fields["object"] = *object;
    else
      g.fields.erase("object");
    return g;
  };
  const core::DeserializedGrain request = plain("mg:run_pause", std::nullopt);
  // A request needs no object, which is only its reason: the reason reads as empty, the author as
  // "unknown" and the time as 0.
  EXPECT_EQ(pause_event(request),
            PauseEvent(PauseEvent::Request{PauseRequest{request.hash.to_hex(), "unknown", "", 0}}));
  // Applied and released events without an object would name no request, so they give no event.
  // With "abc" as the object, the release reads, and its author and time fall back to the same
  // defaults.
  EXPECT_FALSE(pause_event(plain("mg:run_paused", std::nullopt)));
  EXPECT_FALSE(pause_event(plain("mg:run_unpause", std::nullopt)));
  EXPECT_EQ(pause_event(plain("mg:run_unpause", "abc")), PauseEvent(PauseEvent::Released{"abc", "unknown", 0}));
  EXPECT_FALSE(pause_event(plain("mg:other", "abc")));
}

TEST_F(Records, BrokerObservationsGoToTheHarnessNamespace) {
  // An egress call with an empty caller, no redirects and every optional part unset, so that what
  // the record holds is the least a call can leave.
  broker::EgressCall minimal{"", "GET", "https://api.example/v1", 200, 0, std::nullopt, "sha256:" + std::string(64, 'd'),
                             12, std::nullopt, std::nullopt, std::nullopt, {}};
  const core::DeserializedGrain call = stored(write_egress_call(*store_, "r1", minimal, 0, 50, "runner", std::nullopt));
  // The last argument of the writer picks the namespace: without one it is agent:harness, and
  // "ops" makes it agent:harness.ops.
  EXPECT_EQ(call.get_str("namespace"), "agent:harness");
  EXPECT_EQ(fields(call, {"observer_id", "observer_type", "subject", "object"}),
            R"({"object":"https://api.example/v1","observer_id":"runner","observer_type":"system","subject":"run:r1"})");
  // Exactly the nine extras of a call without optional parts, and no reference.
  for (std::string_view k : {"run_id", "observation_kind", "caller", "method", "destination", "status",
                             "response_digest", "response_bytes", "call_seq"})
    EXPECT_TRUE(has(call, k)) << k;
  // An empty caller is stored as "connector", so a reader always finds the field filled.
  EXPECT_EQ(call.get_str("caller"), "connector");
  // No author_did either: the name "runner" goes into observer_id. The redirects count of 0 is
  // dropped, while the call_seq of 0 above is kept.
  for (std::string_view k : {"redirects", "request_digest", "response_mime", "response_ref", "credential", "headers",
                             "content_refs", "author_did"})
    EXPECT_FALSE(has(call, k)) << k;

  broker::EgressCall stored_call = minimal;
  stored_call.caller = "fetch";
  stored_call.redirects = 2;
  stored_call.response_mime = "text/csv";
  stored_call.response_ref = "cas://sha256:" + std::string(64, 'e');
  stored_call.headers = {{"Accept", "text/csv"}};
  const core::DeserializedGrain full = stored(write_egress_call(*store_, "r1", stored_call, 1, 51, "runner", "ops"));
  EXPECT_EQ(full.get_str("namespace"), "agent:harness.ops");
  EXPECT_EQ(fields(full, {"caller", "redirects", "headers"}),
            R"({"caller":"fetch","headers":{"Accept":"text/csv"},"redirects":2})");
  const Json* refs = full.find("content_refs");
  // The stored response becomes a single content reference, with its type taken from
  // response_mime.
  ASSERT_TRUE(refs && refs->is_array() && refs->size() == 1) << full.to_json_text();
  EXPECT_EQ((*refs)[0].value("mime_type", ""), "text/csv");

  const core::DeserializedGrain refusal =
      stored(write_egress_refusal(*store_, "r1", {"", "10.0.0.1", "private destination"}, std::nullopt, 52, "runner", "ops"));
  EXPECT_EQ(fields(refusal, {"observation_kind", "caller", "destination", "reason", "object"}),
            R"({"caller":"connector","destination":"10.0.0.1","object":"10.0.0.1","observation_kind":"egress_refusal",)"
            R"("reason":"private destination"})");
  // Neither part was given, and neither leaves a field behind. The next refusal passes "x1" and 3
  // and has both.
  EXPECT_FALSE(has(refusal, "exchange") || has(refusal, "refusal_seq"));
  const core::DeserializedGrain ended = stored(write_egress_refusal(
      *store_, "r1", {"fetch", "https://api.example/v1", "upstream exchange failed: reset", "x1"}, 3, 52, "runner",
      std::nullopt));
  EXPECT_EQ(fields(ended, {"exchange", "refusal_seq"}), R"({"exchange":"x1","refusal_seq":3})");
  // The attempt carries the same exchange "x1" as the refusal above, and that shared value is what
  // ties the two records together.
  const core::DeserializedGrain attempt = stored(
      write_egress_attempt(*store_, "r1", {"", "GET", "https://api.example/v1", "x1"}, 4, 52, "runner", std::nullopt));
  EXPECT_EQ(fields(attempt, {"observation_kind", "caller", "method", "destination", "exchange", "attempt_seq", "object"}),
            R"({"attempt_seq":4,"caller":"connector","destination":"https://api.example/v1","exchange":"x1",)"
            R"("method":"GET","object":"https://api.example/v1","observation_kind":"egress_attempt"})");
  const core::DeserializedGrain blob =
      stored(write_blob_read(*store_, "r1", {"fetch", "cas://sha256:ab", 9}, 0, 53, "runner", std::nullopt));
  // The blob's address is stored both as blob and as the object, and read_seq is kept although it
  // is 0.
  EXPECT_EQ(fields(blob, {"observation_kind", "blob", "bytes", "object", "read_seq"}),
            R"({"blob":"cas://sha256:ab","bytes":9,"object":"cas://sha256:ab","observation_kind":"blob_read",)"
            R"("read_seq":0})");

  // Identical exchanges at one time stay two records, told apart by their
  // place in the broker's list.
  for (auto write : {+[](store::Kelno& s, std::uint64_t seq) {
                       // The plus sign before each lambda turns it into a plain function pointer.
                       // Without it the three would have three different types, and the loop could
                       // not run over one list.
                       const broker::EgressCall same{"fetch", "GET", "https://api.example/v1", 200, 0, std::nullopt,
                                                     "sha256:" + std::string(64, 'd'), 12, std::nullopt,
                                                     std::nullopt, std::nullopt, {}};
                       return write_egress_call(s, "r1", same, seq, 60, "runner", std::nullopt);
                     },
                     +[](store::Kelno& s, std::uint64_t seq) {
                       return write_blob_read(s, "r1", {"fetch", "cas://sha256:ab", 9}, seq, 60, "runner", std::nullopt);
                     },
                     +[](store::Kelno& s, std::uint64_t seq) {
                       return write_egress_refusal(s, "r1", {"fetch", "https://x", "403"}, seq, 60, "runner",
                                                   std::nullopt);
                     }}) {
    // Only the sequence number differs between 7 and 8, and it alone makes a new record. Writing 7
    // again returns the first hash, so repeating a write adds no duplicate.
    auto first = write(*store_, 7);
    auto second = write(*store_, 8);
    auto again = write(*store_, 7);
    ASSERT_TRUE(first && second && again);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(*first, *again);
  }

  // The summary is kept in the harness namespace, so the run's own one, "team", is recorded in
  // run_ns. Together with the node, attempt and effect_seq taken from the key, it leads back to
  // the effect that was summed up.
  const core::DeserializedGrain fold =
      stored(write_fold_summary(*store_, "team", "r1", key_, plan_, "kept the gist", 54, "runner", "ops"));
  EXPECT_EQ(fold.get_str("namespace"), "agent:harness.ops");
  EXPECT_EQ(fields(fold, {"observer_type", "observation_kind", "plan_hash", "node", "attempt", "effect_seq", "run_ns"}),
            R"({"attempt":1,"effect_seq":0,"node":"fetch","observation_kind":"fold_summary","observer_type":"agent",)"
            R"("plan_hash":")" + std::string(64, 'a') + R"(","run_ns":"team"})");
}

}  // namespace
}  // namespace kelno::run::journal
