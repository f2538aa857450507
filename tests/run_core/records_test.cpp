/*
 * Pins the JSON forms of the records a run stores: outcomes, decisions, tasks, pending calls and
 * asks, and the abstract flow, along with a few key and text helpers. Most tests feed a text
 * through a reader and back through its writer, then compare the result exactly, so both accepted
 * shapes and error wording are fixed. Readers take more shapes than writers produce: an enum may
 * come as a name or a single-member object, and structs may come as arrays in field order, but the
 * rewritten text has one form with sorted members. Some members are always written and others only
 * when they hold something.
 */
#include <gtest/gtest.h>

#include <string>

#include "run_core/abstract_flow.hpp"
#include "run_core/decision_record.hpp"
#include "run_core/node_executor.hpp"
#include "run_core/outcome.hpp"
#include "run_core/pending_ask.hpp"
#include "run_core/run_json.hpp"
#include "run_core/send_task.hpp"

namespace kelno::run_core {
namespace {

using testing::read_error;
using testing::reread;

// One table can mix accepted and refused texts because reread gives back a string either way.
struct Case {
  const char* text;
  const char* expected;  // the rewritten text, or the error
};

TEST(RunOutcome, JsonShapesAndText) {
  // A variant without fields may be a bare name or an object with a null value, and is rewritten
  // as the bare name. The array form fills fields by position, so ["a","x"] means node "a" and
  // detail "x", while the output puts detail first because members are sorted. Unknown members are
  // dropped, but a repeated known one is refused.
  const Case cases[] = {
      {R"("Completed")", R"("Completed")"},
      {R"({"Completed":null})", R"("Completed")"},
      {R"({"Failed":{"node":"a","detail":"x","extra":1}})", R"({"Failed":{"detail":"x","node":"a"}})"},
      {R"({"Failed":["a","x"]})", R"({"Failed":{"detail":"x","node":"a"}})"},
      {R"({"BudgetExhausted":{"axis":"Tokens"}})", R"({"BudgetExhausted":{"axis":"Tokens"}})"},
      {R"({"Failed":{"node":"a"}})", "missing field `detail`"},
      {R"({"Failed":{"node":"a","node":"b","detail":"x"}})", "duplicate field `node`"},
      {R"("Failed")", "invalid type: unit variant, expected struct variant"},
      {R"("Done")",
       "unknown variant `Done`, expected one of `Completed`, `Stalled`, `Failed`, `Canceled`, `BudgetExhausted`"},
      {R"({"Failed":["a"]})", "invalid length 1, expected struct variant RunOutcome::Failed with 2 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(reread(c.text, read_run_outcome, run_outcome_to_json), c.expected) << c.text;

  EXPECT_EQ(run_outcome_text(RunOutcome::Completed{}), "Completed");
  EXPECT_EQ(run_outcome_text(RunOutcome::BudgetExhausted{BudgetAxis::Tokens}), "BudgetExhausted { axis: Tokens }");
  // Strings in the text form are quoted and escaped: the expected raw literal holds a backslash
  // and an n where the detail holds a real line break.
  EXPECT_EQ(run_outcome_text(RunOutcome::Failed{"a\"b", "line\nbreak"}),
            R"(Failed { node: "a\"b", detail: "line\nbreak" })");
}

TEST(UnitEnums, ReadNameOrSingleNullMember) {
  auto edge_res = [](const core::BufferedJson& v) { return read_edge_res(v); };
  // The name function yields plain text, so this wraps it as a JSON string for reread to write.
  auto res_json = [](EdgeRes r) { return core::Json(std::string(edge_res_name(r))); };
  EXPECT_EQ(reread(R"({"Dead":null})", edge_res, res_json), R"("Dead")");
  // With two variants the message reads "expected A or B"; with three or more, as for the task
  // state below, it becomes "expected one of" and a list.
  EXPECT_EQ(read_error(R"("Alive")", edge_res), "unknown variant `Alive`, expected `Fired` or `Dead`");
  EXPECT_EQ(read_error(R"({"Dead":1})", edge_res), "invalid type: integer `1`, expected unit variant");
  auto state = [](const core::BufferedJson& v) { return read_send_task_state(v); };
  auto state_json = [](SendTaskState s) { return core::Json(std::string(send_task_state_name(s))); };
  EXPECT_EQ(reread(R"({"Running":null})", state, state_json), R"("Running")");
  EXPECT_EQ(read_error(R"("running")", state),
            "unknown variant `running`, expected one of `Queued`, `Running`, `Done`");
  // An empty object has the right type but the wrong number of members, so it gets the single-key
  // message, whereas an array is refused by type.
  EXPECT_EQ(read_error(R"({})", state), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_error("[]", state), "invalid type: sequence, expected string or map");
}

TEST(DecisionRecord, WritesOnlyTheListsItHolds) {
  DecisionRecord r;
  r.superstep = 1;
  r.dispatched = {{0, 1}};
  const std::string text = core::write_sorted(decision_record_to_json(r));
  // An empty edges list is still written, while folds, spawns, task_dispatched and resumed_at are
  // left out when unset.
  EXPECT_EQ(text, R"({"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})");
  auto back = read_decision_record(*core::parse_buffered(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  // The members must stay in sorted order at each level, since the text is compared with itself
  // after rewriting. The fold has no task_path, which shows that an empty one is not written.
  const char* full =
      R"({"clock_close_ms":9,"clock_open_ms":4,"dispatched":[[0,1],[2,3]],"edges":[[0,1,"Fired"],[1,0,"DeadPath"]],)"
      R"("folds":[{"applied":false,"attempt":1,"dropped":[],"from":1,"kept":[],"kind":"decide","node":"plan",)"
      R"("reason":"the decision carries no answers","seq":4,"to":5,"truncated":[],"v":1}],"resumed_at":4,)"
      R"("spawns":[["/0000",2]],"superstep":3,"task_dispatched":[["/0000",1]]})";
  EXPECT_EQ(reread(full, read_decision_record, decision_record_to_json), full);
}

TEST(DecisionRecord, Refusals) {
  // An edge is a triple of exactly three elements, and the message differs by direction: two
  // elements are too short for the tuple, four leave one over. A dispatched list must be present
  // even when empty, and a fold without its v is refused.
  const Case cases[] = {
      {R"({"clock_close_ms":0,"clock_open_ms":0,"dispatched":[],"edges":[[0,1]],"superstep":1})",
       "invalid length 2, expected a tuple of size 3"},
      {R"({"clock_close_ms":0,"clock_open_ms":0,"dispatched":[],"edges":[[0,1,"Fired",2]],"superstep":1})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"clock_close_ms":0,"clock_open_ms":0,"dispatched":[],"edges":[[0,1,"Open"]],"superstep":1})",
       "unknown variant `Open`, expected one of `Fired`, `CondFalse`, `CycleExhausted`, `DeadPath`"},
      {R"({"clock_close_ms":0,"clock_open_ms":0,"edges":[],"superstep":1})", "missing field `dispatched`"},
      {R"({"clock_close_ms":0,"clock_open_ms":0,"dispatched":[],"edges":[],"superstep":1,"folds":[)"
       R"({"applied":true,"attempt":1,"dropped":[],"from":1,"kept":[],"kind":"decide","node":"n","seq":0,"to":2,"truncated":[]}]})",
       "missing field `v`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text, read_decision_record), c.expected) << c.text;
  // An absent task_path reads as the empty string and an absent reason as no value, so neither is
  // an error.
  auto fold = read_fold_record(*core::parse_buffered(
      R"({"applied":true,"attempt":1,"dropped":[],"from":1,"kept":[1],"kind":"decide","node":"n","seq":0,"to":2,"truncated":[],"v":1})"));
  ASSERT_TRUE(fold);
  EXPECT_EQ(fold->task_path, "");
  EXPECT_FALSE(fold->reason);
}

TEST(DecideInFlight, ReadsOneStructVariant) {
  // Offer and Fold would each be readable alone, but together they are refused, because the object
  // must name exactly one variant. A bare "Offer" fails too, since the variant has fields that a
  // name cannot carry.
  const Case cases[] = {
      {R"({"Offer":{"effect_seq":3}})", R"({"Offer":{"effect_seq":3}})"},
      {R"({"Fold":{"effect_seq":2,"from":1,"to":4}})", R"({"Fold":{"effect_seq":2,"from":1,"to":4}})"},
      {R"({"Offer":{"effect_seq":3},"Fold":{"effect_seq":2,"from":1,"to":4}})",
       "invalid value: map, expected map with a single key"},
      {R"("Offer")", "invalid type: unit variant, expected struct variant"},
      {R"({"Trim":{}})", "unknown variant `Trim`, expected `Fold` or `Offer`"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {R"({"Fold":{"from":1,"to":4}})", "missing field `effect_seq`"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reread(c.text, read_decide_in_flight, decide_in_flight_to_json), c.expected) << c.text;
}

TEST(SendTaskAndPendingRecords, ReadObjectsOrArraysWithExactTexts) {
  // Array elements are taken as node_idx, input, attempt, state, so [2,{"q":1},1,{"Running":null}]
  // is node 2 on its attempt 1. That order differs from the sorted one of the written object. A
  // null input is accepted, but leaving the member out is not.
  const Case tasks[] = {
      {R"({"attempt":0,"input":null,"node_idx":2,"state":"Queued"})",
       R"({"attempt":0,"input":null,"node_idx":2,"state":"Queued"})"},
      {R"([2,{"q":1},1,{"Running":null}])", R"({"attempt":1,"input":{"q":1},"node_idx":2,"state":"Running"})"},
      {R"({"attempt":0,"node_idx":2,"state":"Queued"})", "missing field `input`"},
      {R"([2,null,1])", "invalid length 3, expected struct SendTask with 4 elements"},
      {R"([2,null,1,"Done",5])", "invalid length 5, expected fewer elements in array"},
      {R"("task")", "invalid type: string \"task\", expected struct SendTask"},
  };
  for (const Case& c : tasks) EXPECT_EQ(reread(c.text, read_send_task, send_task_to_json), c.expected) << c.text;

  const char* pending =
      R"({"ask":{"approval":true,"expires_at_sec":12,"input":[1],"node":"n","tool_call_id":"id","tool_name":"t"},)"
      R"("key":{"attempt":1,"effect_seq":0,"kind":"Tool","node":"n","run_id":"r","task_path":""},"node_idx":1})";
  EXPECT_EQ(reread(pending, read_pending_ask, pending_ask_to_json), pending);
  // In array form the key comes first, and the length error counts the elements found against the
  // three fields.
  EXPECT_EQ(read_error(R"([{"attempt":1,"effect_seq":0,"kind":"Tool","node":"n","run_id":"r","task_path":""},1])",
                       read_pending_ask),
            "invalid length 2, expected struct PendingAsk with 3 elements");
  EXPECT_EQ(read_error(R"({"model_call_id":"c","tool_name":"t"})", read_pending_tool_call),
            "missing field `arguments`");
  // Each level of a task path is a slash and an index padded to four digits, appended to the
  // parent's path: 12 under "/0003" gives "/0003/0012".
  EXPECT_EQ(task_key("", 0), "/0000");
  EXPECT_EQ(task_key("/0003", 12), "/0003/0012");
}

TEST(AbstractFlow, MinimalFlowWritesTheSixAlwaysMembers) {
  AbstractFlow f;
  f.messages.push_back(core::Json{{"role", "user"}});
  const std::string text = core::write_sorted(abstract_flow_to_json(f));
  // need is written as null even when unset, unlike the optional members, which are left out
  // altogether.
  EXPECT_EQ(text,
            R"({"messages":[{"role":"user"}],"need":null,"next_effect_seq":0,"pending_tools":{},"round_results":{},"unknown_strikes":0})");
  auto back = read_abstract_flow(*core::parse_buffered(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

TEST(AbstractFlow, FullFlowRoundTripsAndRefusals) {
  // All thirteen members are set, so this text shows each one surviving a round trip. The keys of
  // round_results sort as text, which puts "10" before "3", and the 1.0 among the messages must
  // stay a float rather than become 1.
  const char* full =
      R"({"decide_fold_tried":true,"deciding":{"Offer":{"effect_seq":5}},"fold_forced":true,)"
      R"("folding":{"effect_seq":4,"from":1,"to":3},"folds":2,"last_prompt_tokens":900,"messages":[{"role":"user"},1.0],)"
      R"("need":{"Tools":[]},"next_effect_seq":6,"offer":{"tools":["a"]},)"
      R"("pending_tools":{"7":{"arguments":{},"model_call_id":"c1","tool_name":"search"}},)"
      R"("round_results":{"10":"x","3":null},"unknown_strikes":1})";
  EXPECT_EQ(reread(full, read_abstract_flow, abstract_flow_to_json), full);

  auto need_tools_empty = read_abstract_flow(*core::parse_buffered(full));
  ASSERT_TRUE(need_tools_empty && need_tools_empty->need);
  // An empty Tools list is still the Tools variant, not the same as having no need.
  EXPECT_TRUE(std::holds_alternative<FlowNeed::Tools>(need_tools_empty->need->value));

  // Leaves out need and unknown_strikes so that each case can supply its own or omit them.
  const std::string base = R"("messages":[],"next_effect_seq":0,"pending_tools":{},"round_results":{})";
  auto flow = [&](std::string extra) { return "{" + base + extra + "}"; };
  // Tools carries a value, so its bare name is refused. In the pending_tools case the key "x" is
  // reported although its empty value also lacks required members: the key is read first.
  const std::string cases[][2] = {
      {flow(R"(,"need":"Tools","unknown_strikes":0)"), "invalid type: unit variant, expected newtype variant"},
      {flow(R"(,"need":"Later","unknown_strikes":0)"), "unknown variant `Later`, expected `NextTurn` or `Tools`"},
      {flow(R"(,"need":5,"unknown_strikes":0)"), "invalid type: integer `5`, expected string or map"},
      {flow(R"(,"need":null)"), "missing field `unknown_strikes`"},
      {R"({"messages":[],"next_effect_seq":0,"pending_tools":{"x":{}},"round_results":{},"unknown_strikes":0})",
       "invalid type: string \"x\", expected u32"},
      {"[[],0,{},{}]", "invalid length 4, expected struct AbstractFlow with 13 elements"},
      {"true", "invalid type: boolean `true`, expected struct AbstractFlow"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c[0], read_abstract_flow), c[1]) << c[0];

  // An offer of null reads as no offer, and the absent folds counter starts at 0.
  auto defaults = read_abstract_flow(*core::parse_buffered(flow(R"(,"need":null,"offer":null,"unknown_strikes":0)")));
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->need);
  EXPECT_FALSE(defaults->offer);
  EXPECT_EQ(defaults->folds, 0u);
  auto nextturn = read_abstract_flow(*core::parse_buffered(flow(R"(,"need":{"NextTurn":null},"unknown_strikes":0)")));
  ASSERT_TRUE(nextturn && nextturn->need);
  EXPECT_TRUE(std::holds_alternative<FlowNeed::NextTurn>(nextturn->need->value));
}

TEST(AbstractFlow, FlowKeysSplitAtTheFirstAt) {
  // The run's own flows have an empty path and use the bare number; a task's flow adds an at sign
  // and its path. split_flow_key reverses both forms and gives nothing when the part before the
  // sign is not a number.
  EXPECT_EQ(flow_key(3, ""), "3");
  EXPECT_EQ(flow_key(3, "/0001/0002"), "3@/0001/0002");
  auto own = split_flow_key("3");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->first, 3u);
  EXPECT_EQ(own->second, "");
  auto task = split_flow_key("12@/0001/0002");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->first, 12u);
  EXPECT_EQ(task->second, "/0001/0002");
  EXPECT_FALSE(split_flow_key("x@/0001"));
}

TEST(NodeExecutor, MemoryReadTakesOpOnlyFromAStringMember) {
  // Unwraps the request that memory_read builds. A number, a missing member or a null in place of
  // the object leaves op empty instead of failing.
  auto op_of = [](core::Json read) {
    return std::get<NodeExecutor::MemoryRead>(NodeExecutor::memory_read(std::move(read)).value).op;
  };
  EXPECT_EQ(op_of(core::Json{{"op", "latest"}}), "latest");
  EXPECT_EQ(op_of(core::Json{{"op", 3}}), "");
  EXPECT_EQ(op_of(core::Json::object()), "");
  EXPECT_EQ(op_of(nullptr), "");
}

}  // namespace
}  // namespace kelno::run_core
