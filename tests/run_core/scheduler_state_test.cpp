/*
 * Checks that a scheduler state survives the trip to text and back, and that a stored state is
 * refused when it does not match the plan. Three stored texts serve as exact expectations: reread
 * parses a text, read_state turns it into a SchedulerState, and scheduler_state_to_json writes it
 * again with sorted keys. Refusals are compared as full messages, so their wording counts as
 * behavior here. The fit tests start from the open text, damage one member and run check_fits
 * against the plan; state_for_plan joins both stages, reading and fitting.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run_core/run_json.hpp"
#include "run_core/scheduler_state.hpp"

namespace kelno::run_core {
namespace {

using testing::read_error;
using testing::reread;

// The stored texts below depend on this shape: nodes a=0, b=1, c=2, edge 0 from a to b and edge 1
// from b to c under condition ok. Adding a node or edge would change the array lengths in kFresh,
// kOpen and kFinished. The result of build is dereferenced directly, so the workflow has to stay
// one that builds.
PlanGraph three_node_plan() {
  core::Workflow wf({"a", "b", "c"});
  wf.edges = {{"a", "b", std::nullopt, std::nullopt}, {"b", "c", std::string("ok"), std::nullopt}};
  return *PlanGraph::build(wf);
}

auto read_state = [](const core::BufferedJson& v) { return read_scheduler_state(v); };

// Unset optionals such as cancel and wall_open are written as null, while folds, inbox,
// inputs_seen, send_tasks, spawn_counter and the tool_calls count in spent leave no key at all
// when empty or zero. Keys stand in sorted order because the comparison is made on the text of
// write_sorted.
constexpr const char* kFresh =
    R"({"abstract_flows":{},"announced_asks":[],"attempt":[0,0,0],"attempt_base":[0,0,0],"cancel":null,)"
    R"("clock_ms":0,"context":{},"edge_fired":[0,0],"elapsed_ms":0,"exhausted":null,"failed":null,)"
    R"("in_res":[{},{},{}],"node_gen":[0,0,0],"node_state":["Waiting","Waiting","Waiting"],"paused_at":null,)"
    R"("pending_asks":{},"phase":"Idle","run_id":"run-1",)"
    R"("spent":{"input_tokens":0,"journal_grains":0,"output_tokens":0,"storage_bytes":0,"supersteps":0,)"
    R"("usd_micros":0,"wall_ms":0},"superstep":0,"wall_open":null})";

// An open superstep with every map filled.
constexpr const char* kOpen =
    R"({"abstract_flows":{"2":{"messages":[{"content":{"instruction":"c","state":{}},"role":"user"}],)"
    R"("need":"NextTurn","next_effect_seq":1,"pending_tools":{},"round_results":{},"unknown_strikes":0},)"
    R"("2@/0000":{"messages":[],"need":null,"next_effect_seq":3,)"
    R"("pending_tools":{"2":{"arguments":{"q":"x"},"model_call_id":"m1","tool_name":"search"}},)"
    R"("round_results":{"1":[1.0,-2]},"unknown_strikes":0}},)"
    R"("announced_asks":["id-b"],"attempt":[1,1,2],"attempt_base":[0,0,1],"cancel":null,"clock_ms":1700,)"
    R"("context":{"$inbox":[{"say":"hi"}],"input":5},"edge_fired":[1,0],"elapsed_ms":30,"exhausted":null,)"
    R"("failed":null,"folds":2,"in_res":[{},{"0":"Fired"},{"1":"Dead"}],"inbox":[{"say":"later"}],)"
    R"("inputs_seen":2,"node_gen":[0,0,1],"node_state":["DoneOk","AwaitingClient","Dispatched"],)"
    R"("paused_at":null,"pending_asks":{"id-b":{"ask":{"approval":true,"expires_at_sec":null,"input":{},)"
    R"("node":"b","tool_call_id":"id-b","tool_name":"approve"},"key":{"attempt":1,"effect_seq":0,"kind":"Tool",)"
    R"("node":"b","run_id":"run-1","task_path":""},"node_idx":1}},)"
    R"("phase":{"Open":{"outstanding":[{"attempt":1,"effect_seq":0,"kind":"Tool","node":"b","run_id":"run-1",)"
    R"("task_path":""},{"attempt":2,"effect_seq":0,"kind":"Llm","node":"c","run_id":"run-1","task_path":""}],)"
    R"("record":{"clock_close_ms":0,"clock_open_ms":1600,"dispatched":[[1,1],[2,2]],"edges":[],"superstep":2},)"
    R"("results":{"0":{"out":true}},"send_results":{"/0000":"done"}}},"run_id":"run-1",)"
    R"("send_tasks":{"/0000":{"attempt":1,"input":null,"node_idx":2,"state":"Done"}},"spawn_counter":{"":1},)"
    R"("spent":{"input_tokens":10,"journal_grains":4,"output_tokens":3,"storage_bytes":100,"supersteps":2,)"
    R"("tool_calls":1,"usd_micros":7,"wall_ms":120},"superstep":2,"wall_open":1600})";

// Fills what the other two leave null: cancel and failed as two-element arrays, exhausted and
// paused_at. folds holds 4294967295, the largest u32.
constexpr const char* kFinished =
    R"({"abstract_flows":{},"announced_asks":[],"attempt":[1,1,1],"attempt_base":[0,0,0],)"
    R"("cancel":["ops","stop now"],"clock_ms":5000,"context":{"input":null},"edge_fired":[1,1],"elapsed_ms":0,)"
    R"("exhausted":"Tokens","failed":[1,"ExecutorError: boom [task /0000]"],"folds":4294967295,)"
    R"("in_res":[{},{"0":"Fired"},{"1":"Fired"}],"inputs_seen":1,"node_gen":[0,0,0],)"
    R"("node_state":["DoneOk","DoneFailed","Dead"],"paused_at":5000,"pending_asks":{},)"
    R"("phase":{"Finished":{"Failed":{"detail":"boom","node":"b"}}},"run_id":"run-1",)"
    R"("spent":{"input_tokens":0,"journal_grains":6,"output_tokens":0,"storage_bytes":0,"supersteps":3,)"
    R"("usd_micros":0,"wall_ms":4000},"superstep":3,"wall_open":null})";

TEST(SchedulerState, FreshStateHasTwentyOneKeys) {
  const SchedulerState s = SchedulerState::make("run-1", three_node_plan());
  const core::Json json = scheduler_state_to_json(s);
  // The record has 26 members; the five left out at their defaults are folds, inbox, inputs_seen,
  // send_tasks and spawn_counter, and 26 - 5 = 21.
  EXPECT_EQ(json.size(), 21u);
  EXPECT_EQ(json["spent"].size(), 7u);
  EXPECT_EQ(core::write_sorted(json), kFresh);
  EXPECT_TRUE(s.check_fits(three_node_plan()));
}

TEST(SchedulerState, GoldenStatesRewriteByteForByte) {
  // Comparing whole texts catches a lost member, a changed key order and a changed number form
  // alike; kOpen carries 1.0 next to -2 for the last of these.
  for (const char* golden : {kFresh, kOpen, kFinished})
    EXPECT_EQ(reread(golden, read_state, scheduler_state_to_json), golden);
  auto s = read_scheduler_state(*core::parse_json(kOpen));
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<Phase::Open>(s->phase.value).outstanding.begin()->kind, EffectKind::Tool);
  const SchedulerState copy = *s;
  EXPECT_EQ(copy, *s);
  EXPECT_TRUE(s->check_fits(three_node_plan()));
}

TEST(SchedulerState, ReadsPositionallyWithTheDefaultedTail) {
  auto object = core::parse_json(kFresh);
  // A state may also arrive as an array, its members told apart by place alone. These 25 names are
  // the places in order; the 26th, folds, is not listed and is added below as a bare 0. Moving a
  // name here would feed a value to the wrong member.
  const char* order[] = {"run_id",        "superstep",    "phase",        "node_gen",       "node_state",
                         "in_res",        "edge_fired",   "attempt",      "attempt_base",   "context",
                         "spent",         "elapsed_ms",   "clock_ms",     "wall_open",      "paused_at",
                         "pending_asks",  "abstract_flows", "send_tasks", "spawn_counter",  "announced_asks",
                         "inbox",         "inputs_seen",  "cancel",       "exhausted",      "failed"};
  core::Json positional = core::Json::array();
  for (const char* key : order) {
    const std::string k = key;
    if (k == "send_tasks" || k == "spawn_counter") positional.push_back(core::Json::object());
    else if (k == "inbox") positional.push_back(core::Json::array());
    else if (k == "inputs_seen") positional.push_back(0);
    else positional.push_back((*object)[k]);
  }
  const std::string text25 = core::write_sorted(positional);
  EXPECT_EQ(reread(text25, read_state, scheduler_state_to_json), kFresh);
  // The 26th element sets folds to 0 explicitly; zero is not written, so the text is still kFresh.
  positional.push_back(0);
  EXPECT_EQ(reread(core::write_sorted(positional), read_state, scheduler_state_to_json), kFresh);
  positional.push_back(0);
  EXPECT_EQ(read_error(core::write_sorted(positional), read_state), "invalid length 27, expected fewer elements in array");
  core::Json short_one = core::Json::array();
  // Elements 0 to 21 end with inputs_seen, leaving out cancel at index 22 and what follows. A
  // short array is thus not filled up with nulls, though wall_open may be left out of an object.
  for (int i = 0; i < 22; ++i) short_one.push_back(positional[i]);
  EXPECT_EQ(read_error(core::write_sorted(short_one), read_state),
            "invalid length 22, expected struct SchedulerState with 26 elements");
}

// kFresh with one member replaced (or removed when `value` is empty).
std::string fresh_with(const std::string& key, const std::string& value) {
  // Parses kFresh anew on each call, so one case cannot leak into the next. An empty value erases
  // the key, the text null stores a null, and a key kFresh lacks, such as folds, is added.
  core::Json j = *core::parse_json(kFresh);
  if (value.empty()) j.erase(key);
  else j[key] = *core::parse_json(value);
  return core::write_sorted(j);
}

TEST(SchedulerState, ReaderRefusalsAndDefaults) {
  // Pairs of input text and complete expected message. The phase rows tell apart the ways a
  // variant can be wrong: two keys in the map, a bare name or an array where Open needs its
  // struct, a struct without record, and an unknown name. folds at 4294967296 is one past the u32
  // range.
  const std::string cases[][2] = {
      {fresh_with("phase", ""), "missing field `phase`"},
      {fresh_with("phase", R"({"Idle":null,"Open":{}})"), "invalid value: map, expected map with a single key"},
      {fresh_with("phase", R"("Open")"), "invalid type: unit variant, expected struct variant"},
      {fresh_with("phase", R"({"Open":[]})"), "invalid type: sequence, expected struct variant"},
      {fresh_with("phase", R"({"Open":{"outstanding":[],"results":{}}})"), "missing field `record`"},
      {fresh_with("phase", R"("Paused")"), "unknown variant `Paused`, expected one of `Idle`, `Open`, `Finished`"},
      {fresh_with("in_res", R"([{"x":"Fired"},{},{}])"), "invalid type: string \"x\", expected usize"},
      {fresh_with("spent", R"({"input_tokens":0,"journal_grains":0,"output_tokens":0,"storage_bytes":0,"supersteps":0,"usd_micros":0})"),
       "missing field `wall_ms`"},
      {fresh_with("spent", "[0,0,0]"), "invalid length 3, expected struct Spent with 8 elements"},
      {fresh_with("node_state", R"(["Running","Waiting","Waiting"])"),
       "unknown variant `Running`, expected one of `Waiting`, `Ready`, `Dispatched`, `AwaitingClient`, `DoneOk`, "
       "`DoneFailed`, `Dead`"},
      {fresh_with("node_state", R"([5])"), "invalid type: integer `5`, expected string or map"},
      {fresh_with("folds", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"\"state\"", "invalid type: string \"state\", expected struct SchedulerState"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c[0], read_state), c[1]) << c[0];

  // Left out or null: absent; unknown keys are dropped on rewrite.
  for (const std::string& text : {fresh_with("wall_open", ""), fresh_with("wall_open", "null"),
                                  fresh_with("surplus", R"({"x":1})"), fresh_with("phase", R"({"Idle":null})")})
    EXPECT_EQ(reread(text, read_state, scheduler_state_to_json), kFresh) << text;
  // Open is given without send_results and with its keys out of order. In the rewrite record
  // follows outstanding directly, and the braces closing right after results show that an empty
  // send_results is not written.
  auto open = reread(fresh_with("phase", R"({"Open":{"outstanding":[],"results":{"2":1},"record":)"
                                         R"({"clock_close_ms":0,"clock_open_ms":0,"dispatched":[],"edges":[],"superstep":1}}})"),
                     read_state, scheduler_state_to_json);
  EXPECT_NE(open.find(R"("phase":{"Open":{"outstanding":[],"record":)"), std::string::npos) << open;
  EXPECT_NE(open.find(R"("results":{"2":1}}})"), std::string::npos) << open;
}

TEST(SchedulerState, InboxAndInputsSeenAreWrittenOnlyWhenSet) {
  SchedulerState s = SchedulerState::make("r", three_node_plan());
  s.inbox.push_back(core::Json{{"say", "hi"}});
  s.inputs_seen = 1;
  core::Json j = scheduler_state_to_json(s);
  EXPECT_EQ(j["inbox"].size(), 1u);
  EXPECT_EQ(j["inputs_seen"], 1);
  // Emptying the inbox removes its key, but inputs_seen stays: the two are written independently
  // of each other.
  s.inbox.clear();
  j = scheduler_state_to_json(s);
  EXPECT_FALSE(j.contains("inbox"));
  EXPECT_EQ(j["inputs_seen"], 1);
}

TEST(SchedulerState, CheckFitsRefusesAStateOfAnotherPlan) {
  const PlanGraph plan = three_node_plan();
  // Reads kOpen afresh for each change, so mismatches do not pile up. kOpen is used because its
  // pending ask and send task give later cases entries to spoil.
  auto fits = [&](auto change) -> std::string {
    SchedulerState s = *read_scheduler_state(*core::parse_json(kOpen));
    change(s);
    auto r = s.check_fits(plan);
    return r ? "fits" : r.error().to_string();
  };
  const std::string lead = "RUN-E010: checkpoint does not match the run manifest: ";
  EXPECT_EQ(fits([](SchedulerState&) {}), "fits");
  EXPECT_EQ(fits([](SchedulerState& s) { s.node_gen.replace().pop_back(); }),
            lead + "node_gen holds 2 entries for a plan of 3 nodes");
  EXPECT_EQ(fits([](SchedulerState& s) { s.node_state.replace().push_back(NodeState::Waiting); }),
            lead + "node_state holds 4 entries for a plan of 3 nodes");
  EXPECT_EQ(fits([](SchedulerState& s) { s.edge_fired.replace().push_back(0); }),
            lead + "edge_fired holds 3 entries for a plan of 2 edges");
  EXPECT_EQ(fits([](SchedulerState& s) { s.in_res.resolve(1, 7, EdgeRes::Fired); }),
            lead + "in_res of node 1 names edge 7, outside a plan of 2 edges");
  EXPECT_EQ(fits([](SchedulerState& s) { s.pending_asks["id-b"].node_idx = 3; }),
            lead + "pending ask 'id-b' names node 3, outside a plan of 3 nodes");
  EXPECT_EQ(fits([](SchedulerState& s) { s.send_tasks["/0000"].node_idx = 9; }),
            lead + "send task '/0000' names node 9, outside a plan of 3 nodes");
  // A flow key starts with the node index, and a task path follows after @ when there is one.
  // 5@/0001 therefore names node 5, while 2 and 2@/0000 in kOpen both name node 2.
  EXPECT_EQ(fits([](SchedulerState& s) { s.abstract_flows["5@/0001"] = AbstractFlow{}; }),
            lead + "flow '5@/0001' names node 5, outside a plan of 3 nodes");
  EXPECT_EQ(fits([](SchedulerState& s) { s.abstract_flows["plan"] = AbstractFlow{}; }),
            lead + "flow key 'plan' does not start with a node index");
  EXPECT_EQ(fits([](SchedulerState& s) { s.failed = std::pair<std::size_t, std::string>{3, "x"}; }),
            lead + "failed names node 3, outside a plan of 3 nodes");
}

TEST(SchedulerState, StateForPlanReadsAndChecksTheCheckpoint) {
  EXPECT_TRUE(state_for_plan(*core::parse_json(kOpen), three_node_plan()));
  core::Workflow two({"a", "b"});
  two.edges = {{"a", "b", std::nullopt, std::nullopt}};
  // The other node arrays and edge_fired do not fit two nodes and one edge either, yet the message
  // names node_gen alone: the first mismatch ends the check.
  EXPECT_EQ(state_for_plan(*core::parse_json(kOpen), *PlanGraph::build(two)).error().to_string(),
            "RUN-E010: checkpoint does not match the run manifest: node_gen holds 3 entries for a plan of 2 nodes");
  // A value that is no state gets the same RUN-E010 lead with the reader's message after it, so a
  // caller sees one error code for both kinds of mismatch.
  EXPECT_EQ(state_for_plan(core::Json("x"), three_node_plan()).error().to_string(),
            "RUN-E010: checkpoint does not match the run manifest: its scheduler state does not read: invalid type: "
            "string \"x\", expected struct SchedulerState");
}

}  // namespace
}  // namespace kelno::run_core
