/*
 * Calls the executors for writes, erasure and lookups directly, and checks both the request that
 * reaches the facade and the payload or error that comes back. RecordingFacade notes arguments and
 * returns fixed results, so expected JSON can be written out in full. Outcomes fall into three
 * groups: a normal payload, an Unsupported payload inside a successful result, and a CAL error.
 * Many tests share one facade across their blocks, so a failure set through fail_with stays in
 * force until it is reset.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cal/exec/single_call.hpp"
#include "cal/exec/write_statements.hpp"
#include "cal/exec_test_facade.hpp"

namespace kelno::cal {
namespace {

using testing::test_hash;

// Records the write and single-call operations it is asked for.
class RecordingFacade : public testing::TestFacade {
 public:
  // The overridden methods are const, so whatever they record must be mutable. fail_with and
  // stored are set by the tests from outside and need not be.
  mutable std::vector<std::pair<std::string, core::Json>> adds;
  mutable AddOptions last_options;
  mutable std::vector<core::Hash> gets;
  mutable core::Json superseded_fields;
  mutable std::string purge_call;
  mutable std::vector<std::string> last_relations;
  // Shared by two calls: the limit of the last cal_run_trace or the depth of the last
  // cal_runs_touching. Read it straight after the call of interest.
  mutable std::uint64_t last_limit = 0;
  mutable std::string last_axis;
  // Only cal_add_with_options, cal_delete and cal_related_scoped look at this; the other overrides
  // succeed whatever it holds.
  std::optional<core::KelnoError> fail_with;
  // Returned by get() for any hash; leaving it empty plays the part of a grain that does not
  // exist.
  std::optional<core::DeserializedGrain> stored;

  // The request is recorded before the failure check, so adds grows even when the call fails. An
  // empty adds therefore proves that the executor never got this far.
  core::Result<AddResult> cal_add_with_options(std::string_view type, const core::Json& fields,
                                               const AddOptions& options) const override {
    adds.emplace_back(std::string(type), fields);
    last_options = options;
    if (fail_with) return std::unexpected(*fail_with);
    return AddResult{test_hash(0xAD), {"w1"}, 2};
  }
  core::Result<std::optional<core::DeserializedGrain>> get(const core::Hash& hash) const override {
    gets.push_back(hash);
    return stored;
  }
  core::Result<core::Hash> cal_supersede(const core::Hash&, std::string_view, const core::Json& fields) const override {
    superseded_fields = fields;
    return test_hash(0x5E);
  }
  core::Result<ErasureProof> cal_delete(const core::Hash&, std::optional<std::string_view>) const override {
    if (fail_with) return std::unexpected(*fail_with);
    return ErasureProof{"", {}, 1};
  }
  core::Result<ErasureProof> cal_forget_user(std::string_view, bool, std::string_view) const override {
    return ErasureProof{"", {}, 4};
  }
  // Flattens the arguments into one string for a single comparison. An absent option shows as "-",
  // and std::to_string prints the days with six decimals, so 30 reads "30.000000".
  core::Result<std::uint64_t> cal_purge_stale(std::optional<std::string_view> ns, std::uint64_t limit,
                                              std::optional<std::string_view> type, double days,
                                              std::string_view reason) const override {
    purge_call = std::string(ns.value_or("-")) + "|" + std::to_string(limit) + "|" +
                 std::string(type.value_or("-")) + "|" + std::to_string(days) + "|" + std::string(reason);
    return 9;
  }
  // Returns one plain string and one object, two kinds of entity that execute_related has to put
  // into a single list.
  core::Result<std::vector<core::Json>> cal_related_scoped(std::string_view, const std::vector<std::string>&,
                                                           const std::vector<std::string>& relations,
                                                           std::string_view, std::uint32_t,
                                                           std::uint64_t) const override {
    last_relations = relations;
    if (fail_with) return std::unexpected(*fail_with);
    return std::vector<core::Json>{core::Json("x"), core::Json{{"name", "y"}}};
  }
  core::Result<core::Json> cal_run_trace(std::string_view, std::uint64_t limit) const override {
    last_limit = limit;
    return core::Json::array();
  }
  core::Result<std::vector<core::Json>> cal_runs_touching(const core::Hash&, std::uint64_t depth) const override {
    last_limit = depth;
    return std::vector<core::Json>{};
  }
  core::Result<std::optional<core::Json>> cal_entity_at(std::string_view, std::string_view, std::int64_t,
                                                        std::string_view axis) const override {
    last_axis = std::string(axis);
    return std::optional<core::Json>{};
  }
  // The second score is NaN, which JSON cannot hold as a number.
  core::Result<std::vector<std::pair<std::string, double>>> cal_novelty(std::string_view,
                                                                        std::optional<std::string_view>,
                                                                        std::optional<std::string_view>,
                                                                        std::uint64_t) const override {
    return std::vector<std::pair<std::string, double>>{{"h1", 0.5}, {"h2", std::nan("")}};
  }
};

// The blocks share the facade and depend on their order: the refusals come first, while adds is
// still empty, and the block that sets fail_with comes last because it is not reset.
TEST(ExecWriteAdd, RefusalsAndPayloads) {
  RecordingFacade facade;
  CalExecutorConfig config;
  std::vector<std::string> warnings;
  {
    // A grain type that ADD cannot create is refused as a payload inside a successful result,
    // before the facade is called.
    auto r = execute_add(AddArgs{.grain_type = GrainTypeSingular::Event}, facade, config, warnings);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(payload_json(*r),
              R"({"type":"unsupported","statement":"add","message":"Grain type 'event' cannot be created via ADD. Addable types: fact, observation, goal, skill."})");
    EXPECT_TRUE(facade.adds.empty());
  }
  {
    // One unresolved parameter stops the whole statement, even though the other field has a value.
    AddArgs args{.fields = {{"subject", Value::string("a")}, {"object", Value::parameter("p")}}};
    auto r = execute_add(args, facade, config, warnings);
    EXPECT_EQ(std::get<payload::Unsupported>(*r).message,
              "Unresolved parameter $p in SET clause. Parameters must be bound via LET.");
    EXPECT_TRUE(facade.adds.empty());
  }
  {
    // A disabled tier is a real error, unlike the two refusals above, and it carries the span
    // given in the arguments.
    CalExecutorConfig off;
    off.tier1_enabled = false;
    auto r = execute_add(AddArgs{.span = Span{1, 4, 1, 2}}, facade, off, warnings);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "CAL-E044: Tier 1 (Evolve) is not enabled: ADD");
    EXPECT_TRUE(r.error().span().has_value());
  }
  {
    CalExecutorConfig confined;
    confined.namespace_name = "run-ns";
    warnings.clear();
    AddArgs args{.fields = {{"namespace", Value::string("mine")}, {"n", Value::number(3.0)}, {"n2", Value::number(3.0)}},
                 .reason = "because",
                 .with_options = {AddWithOption::AutoRelate, AddWithOption::AutoRelate, AddWithOption::Sync,
                                  AddWithOption::Occurrence}};
    auto r = execute_add(args, facade, confined, warnings);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(payload_json(*r), R"({"type":"added","hash":")" + test_hash(0xAD).to_hex() +
                                    R"(","grain_type":"fact","extracted_count":2,"extraction_warnings":["w1"]})");
    ASSERT_EQ(facade.adds.size(), 1U);
    EXPECT_EQ(facade.adds[0].first, "fact");
    // The configured namespace replaces the one written in the statement, so "mine" does not reach
    // the store.
    EXPECT_EQ(facade.adds[0].second["namespace"], "run-ns");
    EXPECT_EQ(facade.adds[0].second["add_reason"], "because");
    // Numbers are given as doubles, but a whole value such as 3.0 is stored as a JSON integer.
    EXPECT_TRUE(facade.adds[0].second["n"].is_number_integer());
    EXPECT_EQ(facade.last_options, (AddOptions{std::nullopt, true, true}));
    ASSERT_EQ(warnings.size(), 3U);
    EXPECT_TRUE(warnings[0].starts_with("CAL-W014: WITH occurrence is inert here"));
    EXPECT_TRUE(warnings[1].starts_with("CAL-W013: "));
    EXPECT_TRUE(warnings[2].starts_with("CAL-W013: "));
  }
  {
    // With no configured namespace, the facade's default fills the gap, and a namespace in the
    // statement beats that default. Together with the block above, the order is configuration,
    // statement, facade.
    facade.namespace_name = "default-ns";
    (void)execute_add(AddArgs{}, facade, config, warnings);
    EXPECT_EQ(facade.adds.back().second["namespace"], "default-ns");
    (void)execute_add(AddArgs{.fields = {{"namespace", Value::string("mine")}}}, facade, config, warnings);
    EXPECT_EQ(facade.adds.back().second["namespace"], "mine");
  }
  {
    // A store failure during ADD also comes back as an Unsupported payload with the store's code
    // in its message, so has_value() stays true.
    facade.fail_with = core::KelnoError::authorization_denied("nope");
    auto r = execute_add(AddArgs{}, facade, config, warnings);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::get<payload::Unsupported>(*r).message.starts_with("ADD failed: AUT-E001: "));
  }
}

TEST(ExecWriteWorkflow, FieldsBindingsAndRetries) {
  RecordingFacade facade;
  std::vector<std::string> warnings;
  // Two edges lead into "b" and ask for 2 and 5 retries; the edge into "a" asks for none.
  AddWorkflowArgs args{.name = "wf",
                       .nodes = {"a", "b"},
                       .edges = {{"a", "b", "ok", 2}, {"b", "a", std::nullopt, std::nullopt}, {"a", "b", std::nullopt, 5}},
                       .bindings = {{"a", std::string(64, 'e')}}};
  auto r = execute_add_workflow(args, facade, CalExecutorConfig{}, warnings);
  ASSERT_TRUE(r.has_value());
  const core::Json& f = facade.adds.back().second;
  EXPECT_EQ(facade.adds.back().first, "workflow");
  EXPECT_EQ(f["name"], "wf");
  // The retry count is left out of the stored edge and goes into a separate map. A missing
  // condition, by contrast, is kept as an explicit null.
  EXPECT_EQ(f["edges"][0], (core::Json{{"src", "a"}, {"dst", "b"}, {"cond", "ok"}}));
  EXPECT_TRUE(f["edges"][1]["cond"].is_null());
  // A bare 64-digit hash gets its "sha256:" prefix before it is stored.
  EXPECT_EQ(f["bindings"]["a"], "sha256:" + std::string(64, 'e'));
  // Retries are keyed by the edge's destination. Of 2 and 5 for "b" the 5 remains, which is the
  // later and the larger, and "a" has no entry.
  EXPECT_EQ(f["retries"], (core::Json{{"b", 5}}));
  // A workflow result reports no extraction.
  EXPECT_EQ(payload_json(*r), R"({"type":"added","hash":")" + test_hash(0xAD).to_hex() +
                                  R"(","grain_type":"workflow"})");
  // Without bindings or retries the keys are absent, not present with empty maps.
  auto plain = execute_add_workflow(AddWorkflowArgs{.name = "w", .nodes = {"a"}}, facade, CalExecutorConfig{}, warnings);
  EXPECT_FALSE(facade.adds.back().second.contains("bindings"));
  EXPECT_FALSE(facade.adds.back().second.contains("retries"));
}

TEST(ExecWriteSupersede, PrefixAndMissingGrain) {
  RecordingFacade facade;
  const std::string hex = test_hash(7).to_hex();
  core::DeserializedGrain grain{core::MgHeader{}, core::GrainType::Fact, {}, test_hash(7)};
  grain.fields.emplace("subject", "a");
  grain.fields.emplace("object", "old");
  facade.stored = grain;
  // The target hash is accepted with or without its prefix, and both forms must lead to the same
  // lookup and the same JSON.
  for (const std::string& target : {"sha256:" + hex, hex}) {
    auto r = execute_supersede(SupersedeArgs{.hash = target, .set_clauses = {{"object", Value::string("new")}},
                                             .reason = "fix"},
                               facade, CalExecutorConfig{});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(facade.gets.back(), test_hash(7));
    EXPECT_EQ(payload_json(*r), R"({"type":"superseded","old_hash":")" + hex + R"(","new_hash":")" +
                                    test_hash(0x5E).to_hex() + R"("})");
  }
  // The new grain starts from the stored fields and lays the SET values over them: subject is
  // carried over, object changes from "old" to "new", and the reason is added as a field of its
  // own.
  EXPECT_EQ(facade.superseded_fields,
            (core::Json{{"subject", "a"}, {"object", "new"}, {"supersede_reason", "fix"}}));
  auto bad = execute_supersede(SupersedeArgs{.hash = "xyz"}, facade, CalExecutorConfig{});
  EXPECT_TRUE(std::get<payload::Unsupported>(*bad).message.starts_with("invalid hash: "));
  // From here on get() finds nothing. SUPERSEDE needs the old fields to build the new grain, so it
  // stops with an Unsupported payload.
  facade.stored.reset();
  auto missing = execute_supersede(SupersedeArgs{.hash = hex}, facade, CalExecutorConfig{});
  EXPECT_TRUE(std::get<payload::Unsupported>(*missing).message.starts_with("cannot retrieve grain for SUPERSEDE: MEM-E001"));
}

TEST(ExecWriteAccumulate, FallbackAndContentionErrors) {
  // This facade offers no accumulate operation, and that comes back as an Unsupported payload
  // rather than an error.
  testing::TestFacade plain;
  AccumulateArgs args{.target = AccumulateHead{"alice", "visits", std::nullopt}, .add_ops = {{"count", 1.0}}};
  auto r = execute_accumulate(args, plain, CalExecutorConfig{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<payload::Unsupported>(*r).message,
            "ACCUMULATE failed: SYS-E001: internal error: accumulate not available");

  // Fails each accumulate call with the kind set at that moment, so one object serves both
  // contention cases. These two kinds become CAL errors, unlike the internal error above.
  struct Contended : testing::TestFacade {
    core::ErrorKind kind = core::ErrorKind::AccumulateRetryExhausted;
    core::Result<AccumulateResult> cal_accumulate(std::string_view, const AccumulateTarget&,
                                                  const std::vector<std::pair<std::string, double>>&,
                                                  const core::Json&) const override {
      return std::unexpected(core::KelnoError(kind, ""));
    }
  } contended;
  auto e = execute_accumulate(args, contended, CalExecutorConfig{});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "CAL-E083: ACCUMULATE retry budget exhausted (subject=\"alice\", relation=\"visits\")");
  contended.kind = core::ErrorKind::AccumulateBackpressure;
  // A target given as a hash has no subject or relation, so the message prints both as empty
  // strings.
  args.target = std::string(64, 'a');
  e = execute_accumulate(args, contended, CalExecutorConfig{});
  EXPECT_EQ(e.error().to_string(),
            "CAL-E085: ACCUMULATE backpressure: per-key inflight cap exceeded (subject=\"\", relation=\"\")");
}

TEST(ExecWriteForget, ReasonsSwitchAndMappedErrors) {
  RecordingFacade facade;
  const CalExecutorConfig config;
  const std::string hex = test_hash(3).to_hex();
  {
    auto r = execute_forget(ForgetArgs{.kind = ForgetKind::Hash, .target = hex}, facade, config);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(payload_json(*r), R"({"type":"forgotten","target":"hash:)" + hex + R"(","count":1})");
  }
  {
    // A reason made only of spaces counts as missing. Forgetting a user requires one, while
    // forgetting by hash, as in the block above, does not.
    auto r = execute_forget(ForgetArgs{.kind = ForgetKind::User, .target = "u", .reason = "   "}, facade, config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "CAL-E018: Missing BECAUSE reason clause");
    auto ok = execute_forget(ForgetArgs{.kind = ForgetKind::User, .target = "u", .reason = "gdpr"}, facade, config);
    EXPECT_EQ(payload_json(*ok), R"({"type":"forgotten","target":"subject:u","count":4})");
  }
  {
    // A malformed hash is a CAL error here, whereas SUPERSEDE reports it as an Unsupported
    // payload.
    auto r = execute_forget(ForgetArgs{.kind = ForgetKind::Hash, .target = "abc"}, facade, config);
    EXPECT_EQ(r.error().to_string(), "CAL-E015: Invalid hash \"abc\"");
  }
  {
    // A read-only store is reported as a CAL error that wraps the store's own text. The reset at
    // the end matters, since the facade is used again below.
    facade.fail_with = core::KelnoError::read_only("memory opened read-only");
    auto r = execute_forget(ForgetArgs{.kind = ForgetKind::Hash, .target = hex}, facade, config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "CAL-E093");
    EXPECT_EQ(r.error().to_string(), "CAL-E093: Store error: " + facade.fail_with->to_string());
    facade.fail_with.reset();
  }
  {
    // RecordingFacade does not override the scope operation, so the base facade's failure shows
    // through.
    auto r = execute_forget(ForgetArgs{.kind = ForgetKind::Scope, .target = "s"}, facade, config);
    EXPECT_TRUE(std::get<payload::Unsupported>(*r).message.starts_with("FORGET SCOPE failed: SYS-E001"));
  }
  CalExecutorConfig safe;
  safe.allow_destructive = false;
  // PurgeArgs{} has no reason, which would otherwise be an error. Getting the Unsupported payload
  // instead shows that the destructive switch is checked before the arguments.
  for (auto r : {execute_forget(ForgetArgs{.target = hex}, facade, safe), execute_purge(PurgeArgs{}, facade, safe)}) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<payload::Unsupported>(*r).message,
              "Destructive operations are disabled here: a run's or a trigger's CAL cannot forget, purge or drop; run the "
              "statement through the handle's cal().");
  }
}

TEST(ExecWritePurge, DefaultsAndReason) {
  RecordingFacade facade;
  EXPECT_EQ(execute_purge(PurgeArgs{}, facade, CalExecutorConfig{}).error().code(), "CAL-E018");
  auto r = execute_purge(PurgeArgs{.reason = "stale"}, facade, CalExecutorConfig{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(payload_json(*r), R"({"type":"purged","count":9})");
  // With only a reason given, the purge goes out without namespace or type, with a limit of 1000
  // and an age of 30 days.
  EXPECT_EQ(facade.purge_call, "-|1000|-|30.000000|stale");
}

TEST(ExecSingleCall, ArgumentsDefaultsAndFailures) {
  RecordingFacade facade;
  {
    // The relation list is split at commas, each part is trimmed and empty parts are dropped. In
    // the output an entity that is an object becomes its JSON text, so the list holds strings
    // only.
    auto r = execute_related(RelatedArgs{.start = "s", .relations = " likes , ,knows,, "}, facade);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(facade.last_relations, (std::vector<std::string>{"likes", "knows"}));
    EXPECT_EQ(payload_json(*r), R"({"type":"related_entities","start":"s","entities":["x","{\"name\":\"y\"}"]})");
  }
  {
    // The error's kind is validation, but its message contains an AUT code. That code is picked
    // out of the text and turns the failure into a CAL error, while the storage failure below
    // stays an Unsupported payload.
    facade.fail_with = core::KelnoError::validation("rule AUT-E003 denied");
    auto r = execute_related(RelatedArgs{.start = "s"}, facade);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "CAL-E121");
    EXPECT_EQ(r.error().store_code(), "AUT-E003");
    facade.fail_with = core::KelnoError::storage("disk");
    auto other = execute_related(RelatedArgs{.start = "s"}, facade);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(std::get<payload::Unsupported>(*other).message.starts_with("RELATED failed: STO-E001"));
    facade.fail_with.reset();
  }
  {
    (void)execute_run_trace(RunTraceArgs{"r", 5000}, facade);
    // The requested 5000 is cut to the upper limit of 1024; without a request the limit is 64, as
    // checked next.
    EXPECT_EQ(facade.last_limit, 1024U);
    (void)execute_run_trace(RunTraceArgs{"r", std::nullopt}, facade);
    EXPECT_EQ(facade.last_limit, 64U);
  }
  {
    // Depth: 4 unless given, never more than 8.
    const std::string hex(64, 'a');
    for (auto [given, asked] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
             {std::nullopt, 4}, {2, 2}, {8, 8}, {20, 8}}) {
      ASSERT_TRUE(execute_runs_touching(hex, given, std::nullopt, facade).has_value());
      EXPECT_EQ(facade.last_limit, asked);
    }
    // One digit short is refused. The prefixed form is refused too in execute_derived_from,
    // although SUPERSEDE accepts it.
    const std::string short_hex(63, 'a');
    auto r = execute_runs_touching(short_hex, std::nullopt, std::nullopt, facade);
    EXPECT_EQ(r.error().to_string(), "CAL-E015: Invalid hash \"" + short_hex + "\"");
    auto prefixed = execute_derived_from("sha256:" + std::string(64, 'a'), std::nullopt, facade);
    EXPECT_EQ(prefixed.error().code(), "CAL-E015");
  }
  {
    // No axis is given, so "world" is both sent and echoed. A missing entity is a success with a
    // null grain and a result count of 0.
    auto r = execute_entity_at(EntityAtArgs{.subject = "s", .relation = "r", .at_ms = 5}, facade);
    EXPECT_EQ(facade.last_axis, "world");
    EXPECT_EQ(payload_json(*r), R"({"type":"entity_at","grain":null,"axis":"world","at_ms":5})");
    EXPECT_EQ(result_count(*r), 0U);
  }
  {
    // The NaN similarity comes out as null, and its match stays in the list.
    auto r = execute_novelty(NoveltyArgs{.text = "t"}, facade);
    EXPECT_EQ(payload_json(*r),
              R"({"type":"novelty_matches","matches":[{"hash":"h1","similarity":0.5},{"hash":"h2","similarity":null}]})");
  }
}

}  // namespace
}  // namespace kelno::cal
