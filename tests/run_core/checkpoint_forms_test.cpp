#include "run_core/checkpoint_forms.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run_core/state_patch.hpp"

namespace kelno::run_core {
namespace {

using core::Json;

PlanGraph four_node_plan() {
  core::Workflow wf({"a", "b", "c", "d"});
  wf.edges = {{"a", "b", std::nullopt, std::nullopt},
              {"b", "c", std::nullopt, std::nullopt},
              {"c", "d", std::nullopt, std::nullopt}};
  auto plan = PlanGraph::build(wf);
  EXPECT_TRUE(plan.has_value());
  return std::move(*plan);
}

SendTask task(std::size_t node, Json input) { return SendTask{node, std::move(input), 0, SendTaskState::Queued}; }

PendingAsk ask(const std::string& id, const Json& context) {
  JournalKey key{"run-1", "", "d", 1, 0, EffectKind::Tool};
  return PendingAsk{key, 3, Ask{id, "d", "approve", context, std::nullopt, true}};
}

struct Edit {
  const char* what;
  std::function<void(SchedulerState&)> apply;
};

// Each edit is followed by a form: it must be the state written whole, and
// its patch the one from the form before. The edits reach every kind of
// member: the context (by member, whole, and after a state read back from
// its form), per-node arrays (one entry, and more than half), maps that
// gain, change and lose entries, members left out while empty, and values
// that compare equal but write differently.
TEST(CheckpointForms, EachFormIsTheStateWrittenWholeAndEachPatchIsFromTheFormBefore) {
  const PlanGraph plan = four_node_plan();
  const std::vector<Edit> edits{
      {"nothing", [](SchedulerState&) {}},
      {"a context member added", [](SchedulerState& s) { s.context.set("n0", "x"); }},
      {"a context member changed", [](SchedulerState& s) { s.context.set("n0", Json{{"deep", {1, 2}}}); }},
      {"a member set to what it was", [](SchedulerState& s) { s.context.set("n0", Json{{"deep", {1, 2}}}); }},
      {"a context member removed", [](SchedulerState& s) { s.context.erase("n0"); }},
      {"a missing member removed", [](SchedulerState& s) { s.context.erase("none"); }},
      {"the context replaced", [](SchedulerState& s) { s.context.assign(Json{{"input", 1}}); }},
      {"one node's state", [](SchedulerState& s) { s.node_state.set(0, NodeState::Ready); }},
      {"most nodes' states",
       [](SchedulerState& s) {
         for (std::size_t n = 1; n < 4; ++n) s.node_state.set(n, NodeState::Dead);
       }},
      {"an edge resolution", [](SchedulerState& s) { s.in_res.resolve(1, 0, EdgeRes::Fired); }},
      {"a resolution set to what it was", [](SchedulerState& s) { s.in_res.resolve(1, 0, EdgeRes::Fired); }},
      {"one resolved and one changed",
       [](SchedulerState& s) {
         s.in_res.resolve(2, 1, EdgeRes::Dead);
         s.in_res.resolve(1, 0, EdgeRes::Dead);
       }},
      {"a node re-armed", [](SchedulerState& s) {
         s.in_res.clear(2);
         s.in_res.resolve(2, 1, EdgeRes::Fired);
       }},
      {"resolved and cleared again", [](SchedulerState& s) {
         s.in_res.resolve(3, 2, EdgeRes::Fired);
         s.in_res.clear(3);
       }},
      {"an empty node cleared", [](SchedulerState& s) { s.in_res.clear(0); }},
      {"most nodes' resolutions",
       [](SchedulerState& s) {
         for (std::size_t n = 1; n < 4; ++n) s.in_res.resolve(n, n - 1, EdgeRes::Fired);
       }},
      {"the resolutions replaced whole",
       [](SchedulerState& s) {
         s.in_res = EdgeResolutions(std::vector<EdgeResolutions::Entries>{{}, {{0, EdgeRes::Dead}}, {}, {}});
       }},
      {"then one of them", [](SchedulerState& s) { s.in_res.resolve(3, 2, EdgeRes::Dead); }},
      {"a copy of the state, changed",
       [](SchedulerState& s) {
         SchedulerState copy = s;
         copy.in_res.clear(1);
         s = std::move(copy);
       }},
      {"counters",
       [](SchedulerState& s) {
         s.attempt.set(2, s.attempt[2] + 1);
         s.edge_fired.set(1, 3);
         s.superstep += 1;
       }},
      {"a counter set to what it was", [](SchedulerState& s) { s.edge_fired.set(1, 3); }},
      {"most counters of a list", [](SchedulerState& s) {
         for (std::size_t n = 0; n < 3; ++n) s.node_gen.set(n, 2);
       }},
      {"a list replaced whole", [](SchedulerState& s) { s.attempt_base.replace() = {1, 0, 0, 4}; }},
      {"then one entry of it", [](SchedulerState& s) { s.attempt_base.set(2, 7); }},
      {"a first send task", [](SchedulerState& s) { s.send_tasks.emplace("0/0000", task(2, Json{{"q", 1}})); }},
      {"a second and a changed one",
       [](SchedulerState& s) {
         s.send_tasks.emplace("0/0001", task(1, Json::object()));
         s.send_tasks.at("0/0000").state = SendTaskState::Running;
       }},
      {"one removed", [](SchedulerState& s) { s.send_tasks.erase("0/0000"); }},
      {"the last removed", [](SchedulerState& s) { s.send_tasks.clear(); }},
      {"spawn counters", [](SchedulerState& s) { s.spawn_counter[""] = 2; }},
      {"an ask", [](SchedulerState& s) { s.pending_asks.emplace("id-d", ask("id-d", s.context.json())); }},
      {"the ask answered",
       [](SchedulerState& s) {
         s.pending_asks.clear();
         s.announced_asks.insert("id-d");
       }},
      {"an inbox of an integer", [](SchedulerState& s) { s.inbox = {Json(1)}; }},
      {"the same number as a double", [](SchedulerState& s) { s.inbox = {Json(1.0)}; }},
      {"an open phase", [](SchedulerState& s) {
         Phase::Open open;
         open.results.emplace(0, Json(2));
         s.phase = std::move(open);
       }},
      {"its result as a double",
       [](SchedulerState& s) { std::get<Phase::Open>(s.phase.value).results.at(0) = Json(2.0); }},
      {"optional members", [](SchedulerState& s) { s.wall_open = 5; s.cancel = std::pair{"me", "why"}; s.folds = 1; }},
      {"the state read back from its form",
       [](SchedulerState& s) {
         s = *read_scheduler_state(scheduler_state_to_json(s));
         s.context.set("after", true);
       }},
      {"then a member again", [](SchedulerState& s) { s.context.set("after", false); }},
  };

  SchedulerState state = SchedulerState::make("run-1", plan);
  CheckpointForms forms;
  Json last;
  std::uint64_t last_id = 0;
  for (const Edit& edit : edits) {
    edit.apply(state);
    const StateForm form = forms.take(state);
    ASSERT_NE(form.state, nullptr);
    EXPECT_EQ(core::write_sorted(*form.state), core::write_sorted(scheduler_state_to_json(state))) << edit.what;
    if (last_id == 0) {
      EXPECT_FALSE(form.patch) << edit.what;
    } else {
      ASSERT_TRUE(form.patch) << edit.what;
      EXPECT_EQ(form.patch_of, last_id) << edit.what;
      EXPECT_EQ(core::write_sorted(*form.patch), core::write_sorted(state_patch(last, *form.state))) << edit.what;
    }
    last = *form.state;
    last_id = form.id;
  }
}

// A form still held when the next one is taken is left as it was.
TEST(CheckpointForms, AHeldFormIsNotChangedByTheNext) {
  const PlanGraph plan = four_node_plan();
  SchedulerState state = SchedulerState::make("run-1", plan);
  CheckpointForms forms;
  const StateForm held = forms.take(state);
  const std::string before = core::write_sorted(*held.state);
  state.context.set("k", 1);
  state.node_state.set(2, NodeState::Ready);
  const StateForm next = forms.take(state);
  EXPECT_EQ(core::write_sorted(*held.state), before);
  EXPECT_NE(core::write_sorted(*next.state), before);
}

// A state copied before a form was taken and stepped back to afterwards
// (a replay redoing an iteration) differs from the last form in entries
// its own notes do not name; it is compared whole.
TEST(CheckpointForms, AStateFromBeforeTheLastFormIsComparedWhole) {
  const PlanGraph plan = four_node_plan();
  SchedulerState state = SchedulerState::make("run-1", plan);
  CheckpointForms forms;
  forms.take(state);
  const SchedulerState before = state;
  state.in_res.resolve(1, 0, EdgeRes::Fired);
  state.in_res.resolve(2, 1, EdgeRes::Dead);
  state.node_state.set(1, NodeState::Ready);
  state.attempt.set(2, 1);
  const StateForm second = forms.take(state);
  state = before;
  state.in_res.resolve(3, 2, EdgeRes::Fired);
  state.node_state.set(3, NodeState::Dead);
  const StateForm third = forms.take(state);
  EXPECT_EQ(core::write_sorted(*third.state), core::write_sorted(scheduler_state_to_json(state)));
  ASSERT_TRUE(third.patch);
  EXPECT_EQ(third.patch_of, second.id);
  EXPECT_EQ(core::write_sorted(*third.patch), core::write_sorted(state_patch(*second.state, *third.state)));
}

// The forms trust the nodes the resolutions noted, so no code may reach an
// entry to write it past `resolve` and `clear`: neither through a node's
// entries nor through the whole list.
template <class R>
concept WritesEntriesUnnoted = requires(R& r) {
  { r[0] } -> std::same_as<EdgeResolutions::Entries&>;
} || requires(R& r) { r.nodes()[0].clear(); } || requires(R& r) { r.nodes().clear(); };
static_assert(WritesEntriesUnnoted<std::vector<EdgeResolutions::Entries>>);  // what the member was
static_assert(!WritesEntriesUnnoted<EdgeResolutions>);

// The same for the noted lists: an entry is written through `set`, or the
// whole list through `replace`, which drops the note.
template <class L>
concept WritesItemsUnnoted = requires(L& l) { l[0] = 1; } || requires(L& l) { l.items()[0] = 1; } ||
                             requires(L& l) { l.items().clear(); };
static_assert(WritesItemsUnnoted<std::vector<std::uint32_t>>);  // what the members were
static_assert(!WritesItemsUnnoted<NotedList<std::uint32_t>>);

TEST(NotedList, NotesTheEntriesSetOnceMarkedAndNothingAfterAReplace) {
  NotedList<std::uint32_t> list(std::vector<std::uint32_t>{0, 0, 0});
  list.set(0, 1);
  EXPECT_EQ(list.changed_since(0), nullptr);
  list.mark(5);
  list.set(2, 4);
  list.set(2, 6);
  ASSERT_NE(list.changed_since(5), nullptr);
  EXPECT_EQ(*list.changed_since(5), (std::vector<std::size_t>{2}));
  EXPECT_EQ(list.changed_since(6), nullptr);
  EXPECT_EQ(list, NotedList<std::uint32_t>(std::vector<std::uint32_t>{1, 0, 6}));  // the note is not the value
  list.mark(6);
  list.set(0, 2);
  list.set(1, 3);
  list.set(0, 4);
  EXPECT_EQ(*list.changed_since(6), (std::vector<std::size_t>{0, 1}));  // each entry once
  list.replace().push_back(9);
  EXPECT_EQ(list.changed_since(6), nullptr);
  list.mark(7);
  list.set(3, 1);
  EXPECT_EQ(*list.changed_since(7), (std::vector<std::size_t>{3}));
  EXPECT_EQ(list.items(), (std::vector<std::uint32_t>{4, 3, 6, 1}));
}

TEST(EdgeResolutions, NoteTheNodesTheyChangeOnceMarked) {
  EdgeResolutions res(3);
  res.resolve(0, 4, EdgeRes::Fired);
  EXPECT_EQ(res.changed_since(0), nullptr);
  res.mark(5);
  res.resolve(2, 1, EdgeRes::Dead);
  res.clear(1);
  ASSERT_NE(res.changed_since(5), nullptr);
  EXPECT_EQ(*res.changed_since(5), (std::set<std::size_t>{1, 2}));
  EXPECT_EQ(res.changed_since(6), nullptr);

  EdgeResolutions same(std::vector<EdgeResolutions::Entries>{{{4, EdgeRes::Fired}}, {}, {{1, EdgeRes::Dead}}});
  EXPECT_TRUE(same == res);
  EXPECT_EQ(same.changed_since(5), nullptr);
}

// An effect input shares the context and keeps the value it was made
// from; equality and the noted changes ignore the bookkeeping.
TEST(RunContext, AShareKeepsItsValueAndEqualityIsTheValues) {
  RunContext context(Json{{"a", 1}});
  const auto share = context.share();
  context.set("b", 2);
  context.erase("a");
  EXPECT_EQ(core::write_sorted(*share), R"({"a":1})");
  EXPECT_EQ(core::write_sorted(context.json()), R"({"b":2})");

  RunContext same(Json{{"b", 2}});
  EXPECT_TRUE(same == context);
  EXPECT_EQ(context.changed_since(0), nullptr);
  context.mark(7);
  EXPECT_TRUE(same == context);
  context.set("c", 3);
  context.erase("missing");
  ASSERT_NE(context.changed_since(7), nullptr);
  EXPECT_EQ(*context.changed_since(7), (std::set<std::string>{"c"}));
  EXPECT_EQ(context.changed_since(8), nullptr);
  context.assign(Json::object());
  EXPECT_EQ(context.changed_since(7), nullptr);
}

}  // namespace
}  // namespace kelno::run_core
