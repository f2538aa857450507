// One run journaled three ways: every checkpoint whole (as every memory
// written before patched checkpoints holds it), patched from its start, and
// whole until a pause and patched after it (an older run resumed by this
// build). All three must read back to the same states and answer verify and
// shadow replay alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json/json_writer.hpp"
#include "run/drive_fixture.hpp"
#include "run/journal/checkpoint_chain.hpp"
#include "run/journal/run_head.hpp"
#include "run/runner/reports.hpp"
#include "run/runner/verify_replay.hpp"
#include "run/shadow/shadow_ctx.hpp"
#include "store/edges/run_reads.hpp"

namespace kelno::run {
namespace {

using core::Json;
using run_core::EffectOutcome;
using run_core::JournalKey;
using testing::Driver;
using testing::Memory;
using testing::Stop;

enum class Form { Whole, Patched, WholeThenPatched, PatchedFromForms };

const std::vector<std::string> kNodes{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};

// Each node adds its own member to the context, so the state grows as a
// long chain's does.
EffectOutcome grow(Driver& d, const JournalKey& key, const Json&) {
  if (key.node == "d") d.request_pause("look");
  return testing::ok(Json{{key.node, std::string(40, key.node[0])}}, 10, 5, 3);
}

struct Journaled {
  Memory memory;
  core::Hash plan = core::Hash(core::Hash::Bytes{});
  std::unique_ptr<Driver> driver;
  journal::JournalView view;
};

void journal_run(Journaled& j, Form form) {
  for (const std::string& node : kNodes) j.memory.tool(node);
  j.plan = j.memory.plan(testing::chain(kNodes));
  j.driver = std::make_unique<Driver>(j.memory, "r1", j.plan, grow);
  Driver& run = *j.driver;
  if (form == Form::Patched) run.write_patched();
  if (form == Form::PatchedFromForms) {
    run.step_with_forms();
    run.write_patched();
  }
  ASSERT_EQ(run.start(), Stop::Paused);
  run.input("steer");
  if (form == Form::WholeThenPatched) run.write_patched();
  ASSERT_EQ(run.resume(), Stop::Finished);
  auto v = j.memory.with([&](store::Kelno& s) { return journal::load(s, "team", "r1"); });
  ASSERT_TRUE(v) << v.error().to_string();
  j.view = std::move(*v);
}

// A verify report with each checkpoint address replaced by its row number.
std::string without_addresses(const runner::VerifyReport& report, const journal::JournalView& view) {
  std::string text = runner::verify_report_json(report);
  for (std::size_t i = 0; i < view.checkpoints.size(); ++i) {
    const std::string hex = view.checkpoints[i].hash.to_hex();
    for (auto at = text.find(hex); at != std::string::npos; at = text.find(hex))
      text.replace(at, hex.size(), "#" + std::to_string(i));
  }
  return text;
}

std::size_t stored_bytes(const journal::JournalView& view) {
  std::size_t bytes = 0;
  for (const journal::CheckpointRow& row : view.checkpoints) bytes += core::write_sorted(row.stored).size();
  return bytes;
}

// Every intent of the run, by effect, with the input rebuilt as handed and
// whether it was stored as a patch; the stored bytes of all inputs.
struct Intents {
  std::map<std::string, Json> inputs;
  std::size_t patched = 0;
  std::size_t stored_bytes = 0;
};

Intents intents_of(Journaled& j) {
  Intents out;
  auto page = j.memory.with([&](store::Kelno& s) { return store::run_grains(s, "team", "r1", 0, 1024); });
  EXPECT_TRUE(page);
  for (const store::RunGrain& row : *page) {
    auto tool = core::to_tool(row.grain);
    if (!tool || tool->status != core::ExecutionStatus::Pending) continue;
    auto input = journal::intent_input(j.view, row.grain);
    EXPECT_TRUE(input) << input.error().to_string();
    out.inputs.emplace(tool->tool_call_id.value_or(""), std::move(*input));
    out.patched += row.grain.find(journal::kInputFrom) != nullptr ? 1 : 0;
    out.stored_bytes += core::write_sorted(tool->input.value_or(Json())).size();
  }
  return out;
}

TEST(CheckpointForm, WholePatchedAndMixedJournalsReadAndAnswerAlike) {
  std::array<Journaled, 3> runs;
  journal_run(runs[0], Form::Whole);
  journal_run(runs[1], Form::Patched);
  journal_run(runs[2], Form::WholeThenPatched);
  const journal::JournalView& whole = runs[0].view;

  auto patches = [](const journal::JournalView& v) {
    std::vector<bool> out;
    for (const journal::CheckpointRow& row : v.checkpoints) out.push_back(row.patch);
    return out;
  };
  EXPECT_EQ(patches(whole), std::vector<bool>(whole.checkpoints.size(), false));
  // Patched from the start: the first row whole, wholes again as the state
  // outweighs the patches since, and most rows patches.
  const std::vector<bool> patched = patches(runs[1].view);
  ASSERT_FALSE(patched.empty());
  EXPECT_FALSE(patched.front());
  EXPECT_GT(std::count(patched.begin(), patched.end(), true), static_cast<long>(patched.size() / 2));
  EXPECT_LT(stored_bytes(runs[1].view), stored_bytes(whole));
  // Mixed: whole up to the pause, then patches over the last whole row.
  const std::vector<bool> mixed = patches(runs[2].view);
  const auto first_patch = std::find(mixed.begin(), mixed.end(), true);
  ASSERT_NE(first_patch, mixed.end());
  EXPECT_TRUE(std::all_of(mixed.begin(), first_patch, [](bool p) { return !p; }));
  EXPECT_EQ(runs[2].view.checkpoints[static_cast<std::size_t>(first_patch - mixed.begin())].base,
            static_cast<std::size_t>(first_patch - mixed.begin()) - 1);

  std::string whole_verify;
  std::string whole_shadow;
  for (Journaled& j : runs) {
    const journal::JournalView& v = j.view;
    ASSERT_EQ(v.checkpoints.size(), whole.checkpoints.size());
    journal::CheckpointStates walk(v.checkpoints);
    for (std::size_t i = 0; i < v.checkpoints.size(); ++i) {
      EXPECT_EQ(v.checkpoints[i].superstep, whole.checkpoints[i].superstep);
      EXPECT_EQ(v.checkpoints[i].decisions, whole.checkpoints[i].decisions);
      auto state = walk.at(i);
      ASSERT_TRUE(state) << state.error().to_string();
      // Walking on and rebuilding one row alone give the same state.
      auto alone = v.state(i);
      ASSERT_TRUE(alone);
      EXPECT_EQ(core::write_sorted(**state), core::write_sorted(whole.checkpoints[i].stored)) << "row " << i;
      EXPECT_EQ(core::write_sorted(*alone), core::write_sorted(**state)) << "row " << i;
      // A patch stores less than the state it rebuilds to.
      if (v.checkpoints[i].patch) {
        EXPECT_LT(core::write_sorted(v.checkpoints[i].stored).size(), core::write_sorted(**state).size());
      }
    }
    // Walking back rebuilds from the nearest whole state.
    auto first = walk.at(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(core::write_sorted(**first), core::write_sorted(whole.checkpoints[1].stored));

    auto replay = j.memory.with([&](store::Kelno& s) { return journal::load_for_replay(s, "team", "r1"); });
    ASSERT_TRUE(replay) << replay.error().to_string();
    auto report = runner::verify_journal(j.driver->env(), j.driver->manifest(), *replay, "r1");
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_TRUE(report->verified) << runner::verify_report_json(*report);
    const shadow::ShadowCtx ctx{j.memory.facade, "agent:me", nullptr, false};
    auto replayed = ctx.shadow_plan({{"r1", "team"}}, shadow::ShadowCandidate::Stored{j.plan});
    ASSERT_TRUE(replayed) << replayed.error().to_string();
    const std::string shadow_text = core::write_ordered(shadow::shadow_plan_run_to_json(replayed->runs.at(0)));
    EXPECT_NE(shadow_text.find(R"("consistent":true)"), std::string::npos) << shadow_text;
    if (&j == &runs[0]) {
      whole_verify = without_addresses(*report, v);
      whole_shadow = shadow_text;
    } else {
      EXPECT_EQ(without_addresses(*report, v), whole_verify);
      EXPECT_EQ(shadow_text, whole_shadow);
    }

    // The kept head folds the patches into the same summary, read fresh and
    // read again from the kept row.
    for (int pass = 0; pass < 2; ++pass) {
      auto head = j.memory.with([&](store::Kelno& s) { return journal::run_head(s, "team", "r1"); });
      ASSERT_TRUE(head) << head.error().to_string();
      EXPECT_EQ(head->checkpoints, v.checkpoints.size());
      const Json& last = whole.checkpoints.back().stored;
      EXPECT_EQ(head->summary.at("spent"), last.at("spent"));
      EXPECT_EQ(head->summary.at("phase"), last.at("phase"));
      auto newest = j.memory.with([&](store::Kelno& s) { return journal::newest_state(s, *head); });
      ASSERT_TRUE(newest);
      EXPECT_EQ(core::write_sorted(*newest), core::write_sorted(last));
    }
  }
}

// Patched as the runner's drive writes: each checkpoint's patch taken from
// the step machine's forms. The run's grains are those of writing each
// state whole and comparing it with the one before, address for address.
TEST(CheckpointForm, PatchesFromTheFormsStoreTheSameGrains) {
  std::array<Journaled, 2> runs;
  journal_run(runs[0], Form::Patched);
  journal_run(runs[1], Form::PatchedFromForms);
  std::array<std::vector<std::string>, 2> addresses;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    auto page = runs[r].memory.with([&](store::Kelno& s) { return store::run_grains(s, "team", "r1", 0, 1024); });
    ASSERT_TRUE(page);
    for (const store::RunGrain& row : *page) addresses[r].push_back(row.grain.hash.to_hex());
  }
  EXPECT_GT(addresses[0].size(), kNodes.size() * 2);
  EXPECT_EQ(addresses[1], addresses[0]);
  std::size_t patches = 0;
  for (const journal::CheckpointRow& row : runs[1].view.checkpoints) patches += row.patch ? 1 : 0;
  EXPECT_GT(patches, runs[1].view.checkpoints.size() / 2);
}

// An intent's input that the context itself tells is the last checkpoint's
// context gets, without being read, the patch that comparing the two gives;
// one it cannot tell about (changed since, a copy, too small to patch) is
// compared as before.
TEST(CheckpointForm, AnInputThatIsTheCheckpointedContextGetsThePatchAComparisonGives) {
  Memory memory;
  auto plan = run_core::PlanGraph::build(core::Workflow({"a"}));
  ASSERT_TRUE(plan);
  run_core::SchedulerState state = run_core::SchedulerState::make("r1", *plan);
  run_core::CheckpointForms forms;
  journal::CheckpointChain chain;
  auto checkpoint = [&] {
    const run_core::StateForm form = forms.take(state);
    auto written = memory.with(
        [&](store::Kelno& s) { return chain.write(s, "team", "r1", form, run_core::DecisionRecord{}, 100, "me"); });
    ASSERT_TRUE(written);
  };
  auto text = [](const std::optional<Json>& patch) { return patch ? core::write_sorted(*patch) : "none"; };
  struct Case {
    const char* what;
    Json context;  // assigned before the checkpoint
    std::function<void(run_core::RunContext&)> after;
    bool copy;  // the input an equal copy rather than the context's own value
    const char* patch;
  };
  const std::vector<Case> cases{
      {"unchanged", Json{{"a", 1}, {"b", "x"}}, {}, false, R"({"{}":{}})"},
      {"a member added after", Json{{"a", 1}, {"b", "x"}}, [](auto& c) { c.set("c", 2); }, false,
       R"({"{}":{"c":{"=":2}}})"},
      {"a member set to what it was", Json{{"a", 1}, {"b", "x"}}, [](auto& c) { c.set("a", 1); }, false,
       R"({"{}":{}})"},
      {"an equal copy", Json{{"a", 1}, {"b", "x"}}, {}, true, R"({"{}":{}})"},
      {"one member", Json{{"a", 1}}, {}, false, "none"},
      {"empty", Json::object(), {}, false, "none"},
  };
  for (const Case& c : cases) {
    state.context.assign(c.context);
    checkpoint();
    if (c.after) c.after(state.context);
    const auto input = c.copy ? std::make_shared<const Json>(state.context.json()) : state.context.share();
    EXPECT_EQ(text(chain.input_patch(*input, state.context)), c.patch) << c.what;
    EXPECT_EQ(text(chain.input_patch(*input)), c.patch) << c.what;
  }
}

// The intents of the same three runs: stored whole, each a patch over the
// context of the checkpoint before it, and whole until the pause; each
// gives back the input its node was handed.
TEST(CheckpointForm, IntentInputsReadBackAsHandedInEveryForm) {
  std::array<Journaled, 3> runs;
  journal_run(runs[0], Form::Whole);
  journal_run(runs[1], Form::Patched);
  journal_run(runs[2], Form::WholeThenPatched);
  const Intents whole = intents_of(runs[0]);
  const Intents patched = intents_of(runs[1]);
  const Intents mixed = intents_of(runs[2]);
  ASSERT_EQ(whole.inputs.size(), kNodes.size());
  EXPECT_EQ(whole.patched, 0u);
  // Every intent after the first checkpoint is a patch, and together they
  // weigh less than the whole inputs.
  EXPECT_EQ(patched.patched, kNodes.size() - 1);
  EXPECT_LT(patched.stored_bytes, whole.stored_bytes);
  EXPECT_GT(mixed.patched, 0u);
  EXPECT_LT(mixed.patched, patched.patched);
  for (const Intents* form : {&patched, &mixed}) {
    ASSERT_EQ(form->inputs.size(), whole.inputs.size());
    for (const auto& [id, input] : whole.inputs) {
      ASSERT_TRUE(form->inputs.contains(id)) << id;
      EXPECT_EQ(core::write_sorted(form->inputs.at(id)), core::write_sorted(input)) << id;
    }
  }
  // The last node was handed the context every node before it added to.
  EXPECT_TRUE(std::any_of(whole.inputs.begin(), whole.inputs.end(),
                          [](const auto& entry) { return entry.second.contains("a") && entry.second.contains("i"); }));
}

TEST(CheckpointForm, IntentNamingAnUnknownOrUnfitBaseIsRefused) {
  Journaled j;
  journal_run(j, Form::Patched);
  auto page = j.memory.with([&](store::Kelno& s) { return store::run_grains(s, "team", "r1", 0, 1024); });
  ASSERT_TRUE(page);
  auto patched = std::find_if(page->begin(), page->end(),
                              [](const store::RunGrain& row) { return row.grain.find(journal::kInputFrom) != nullptr; });
  ASSERT_NE(patched, page->end());
  core::DeserializedGrain intent = patched->grain;
  auto& fields = intent.fields;
  const std::string from(journal::kInputFrom);
  struct Case {
    const char* name;
    Json input_from;
    Json input;
    const char* error;
  };
  const std::vector<Case> cases{
      {"unknown base", Json(std::string(64, '0')), fields.at("input"), "no checkpoint"},
      {"patch that does not fit", fields.at(from), Json{{"[]", Json::object()}, {"n", 0}}, "does not fit"},
      {"base that is no address", Json(7), fields.at("input"), "not a checkpoint address"},
  };
  for (const Case& c : cases) {
    core::DeserializedGrain bad = intent;
    bad.fields.insert_or_assign(from, c.input_from);
    bad.fields.insert_or_assign("input", c.input);
    auto input = journal::intent_input(j.view, bad);
    ASSERT_FALSE(input) << c.name;
    EXPECT_NE(input.error().to_string().find(c.error), std::string::npos) << c.name << ": " << input.error().to_string();
  }
  // Without "input_from" the input is what is stored.
  fields.erase(from);
  auto plain = journal::intent_input(j.view, intent);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, fields.at("input"));
}

}  // namespace
}  // namespace kelno::run
