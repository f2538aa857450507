/*
 * Drives the step machine one batch of events at a time and turns its commands into short texts
 * that tests compare. Harness owns the plan, the environment and the current state; start and done
 * build batches and pass them to run. run steps each batch twice, once without and once with the
 * checkpoint forms kept from earlier steps, and holds the results against each other, so a test of
 * the machine also tests its patches. Batches and checkpoint texts are kept so that a run can be
 * replayed.
 */
#pragma once
// A small driver for step-machine tests: a plan built from edges, one
// executor per node (host tools unless set), and the commands of each step
// described as short texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run_core/state_patch.hpp"
#include "run_core/step/step.hpp"

namespace kelno::run_core::testing {

using step::Command;
using step::EventIn;
using step::Commands;

// The parse result is dereferenced directly, so the text has to be well-formed.
inline core::Json json(std::string_view text) { return *core::parse_json(text); }

inline EffectOutcome ok(core::Json value = core::Json::object(), EffectUsage usage = {}) {
  return EffectOutcome::Success{std::move(value), usage};
}
inline EffectOutcome fail(FailCause cause, std::string detail = "boom") {
  return EffectOutcome::Failure{cause, std::move(detail), 0};
}

// Joins task path, node, attempt and effect number, with L for an Llm effect: attempt 1 of w in
// task /0000 gives /0000:w#1.0, and effect 2 of agent, a model turn, gives agent#1.2L.
inline std::string describe_key(const JournalKey& k) {
  return k.task_path + (k.task_path.empty() ? "" : ":") + k.node + "#" + std::to_string(k.attempt) + "." +
         std::to_string(k.effect_seq) + (k.kind == EffectKind::Llm ? "L" : "");
}

// "Intent s1 c1000 a#1.0", "Dispatch a#1.0", "RaiseAsks a", "Checkpoint s1",
// "Finish Completed".
inline std::string describe(const Command& c) {
  // std::visit needs an overload for each alternative, so a new kind of Command stops this from
  // compiling until it has a text.
  struct V {
    std::string operator()(const Command::Intent& i) const {
      return "Intent s" + std::to_string(i.superstep) + " c" + std::to_string(i.clock_ms) + " " + describe_key(i.key);
    }
    std::string operator()(const Command::Dispatch& d) const { return "Dispatch " + describe_key(d.key); }
    std::string operator()(const Command::RaiseAsks& r) const {
      std::string out = "RaiseAsks";
      for (const Ask& a : r.asks) out += " " + a.node;
      return out;
    }
    std::string operator()(const Command::Checkpoint& c) const { return "Checkpoint s" + std::to_string(c.superstep); }
    std::string operator()(const Command::Finish& f) const { return "Finish " + run_outcome_text(f.outcome); }
  };
  return std::visit(V{}, c.value);
}

struct Harness {
  // env.plan points at this member, so a Harness has to stay where it was built; a copy would
  // still point into the first one. Returning a freshly constructed one from a function makes no
  // copy.
  PlanGraph plan;
  step::StepEnv env;
  SchedulerState state;
  std::vector<std::vector<EventIn>> batches;  // every batch stepped, for replay
  std::vector<std::string> checkpoints;       // every checkpoint's state text
  Commands last;
  CheckpointForms forms;
  std::pair<core::Json, std::uint64_t> last_form;  // the last checkpoint's form and its id

  static PlanGraph must_build(const core::Workflow& wf) {
    auto g = PlanGraph::build(wf);
    if (!g) {
      std::fprintf(stderr, "test plan does not build: %s\n", g.error().to_string().c_str());
      std::abort();
    }
    return std::move(*g);
  }

  explicit Harness(core::Workflow wf) : plan(must_build(wf)) {
    env.plan = &plan;
    for (const std::string& id : plan.nodes) env.executors.push_back(NodeExecutor::Host{"hash-" + id, id});
    env.eval = step::builtin_eval;
    state = SchedulerState::make("run-1", plan);
  }

  // Steps one batch; returns the commands described. Every step is taken
  // twice, with the forms of the steps before and with none: each
  // checkpoint form must be the state written whole, and each patch the one
  // from the form before it.
  std::vector<std::string> run(std::vector<EventIn> events) {
    batches.push_back(events);
    // Works from state as it stands, so it has to come before the step below, which moves state
    // away.
    auto [whole_next, whole_commands] = step::step(env, state, events);
    auto [next, commands] = step::step(env, std::move(state), events, forms);
    state = std::move(next);
    std::vector<std::string> out;
    std::vector<std::string> whole_forms;
    for (const Command& c : whole_commands)
      if (const auto* cp = std::get_if<Command::Checkpoint>(&c.value))
        whole_forms.push_back(core::write_sorted(*cp->form.state));
    std::size_t at = 0;
    for (const Command& c : commands) {
      out.push_back(describe(c));
      const auto* cp = std::get_if<Command::Checkpoint>(&c.value);
      if (cp == nullptr) continue;
      const std::string text = core::write_sorted(*cp->form.state);
      EXPECT_TRUE(at < whole_forms.size() && whole_forms[at] == text) << "checkpoint form " << checkpoints.size();
      ++at;
      // A form may come without a patch. When it has one, the patch must start from the checkpoint
      // just before, even if both came out of the same batch, which is why last_form is updated
      // inside the loop.
      if (cp->form.patch) {
        EXPECT_EQ(cp->form.patch_of, last_form.second);
        EXPECT_EQ(core::write_sorted(*cp->form.patch),
                  core::write_sorted(state_patch(last_form.first, *cp->form.state)))
            << "patch of checkpoint " << checkpoints.size();
      }
      last_form = {*cp->form.state, cp->form.id};
      checkpoints.push_back(text);
    }
    EXPECT_EQ(at, whole_forms.size());
    EXPECT_TRUE(whole_next == state);
    last = std::move(commands);
    return out;
  }

  std::vector<std::string> start(core::Json input = core::Json::object(), std::uint64_t clock = 1000) {
    return run({EventIn::Clock{clock}, EventIn::Start{std::move(input)}});
  }

  std::vector<std::string> done(std::string_view node, EffectOutcome outcome, std::uint32_t attempt = 1,
                                std::string task = "", std::uint32_t seq = 0) {
    return run({EventIn::EffectDone{key(node, attempt, task, seq), std::move(outcome)}});
  }

  // Builds Tool keys only; for a model turn a test has to write the key itself with
  // EffectKind::Llm.
  JournalKey key(std::string_view node, std::uint32_t attempt = 1, std::string task = "", std::uint32_t seq = 0) const {
    return JournalKey{"run-1", std::move(task), std::string(node), attempt, seq, EffectKind::Tool};
  }

  // An unknown name gives the node count, one past the last index. node_state and set_executor
  // index with the result, so their names have to be in the plan.
  std::size_t index(std::string_view node) const {
    for (std::size_t i = 0; i < plan.nodes.size(); ++i)
      if (plan.nodes[i] == node) return i;
    return plan.nodes.size();
  }
  NodeState node_state(std::string_view node) const { return state.node_state[index(node)]; }
  // Changes the environment, not the state, and leaves no trace in batches: a replay has to set
  // the same executors itself.
  void set_executor(std::string_view node, NodeExecutor e) { env.executors[index(node)] = std::move(e); }
  // Null unless a superstep is open. The pointer leads into state, so fetch it again after each
  // run.
  const Phase::Open* open() const { return std::get_if<Phase::Open>(&state.phase.value); }
};

inline core::Workflow plan_of(std::vector<std::string> nodes, std::vector<core::WorkflowEdge> edges = {}) {
  core::Workflow wf(std::move(nodes));
  wf.edges = std::move(edges);
  return wf;
}

inline core::WorkflowEdge e(std::string src, std::string dst, std::optional<std::string> cond = std::nullopt,
                            std::optional<std::uint32_t> max_cycles = std::nullopt) {
  return {std::move(src), std::move(dst), std::move(cond), max_cycles};
}

using Lines = std::vector<std::string>;

}  // namespace kelno::run_core::testing
