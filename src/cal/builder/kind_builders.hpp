/*
 * Declares one step per grain kind, all of one shape: a fields object goes in, and a typed grain
 * or an error comes out. The fields are taken by const reference, so the envelope keys can be read
 * from the same object after the kind step. Each function returns its own concrete grain type, so
 * a caller has to pick the one that matches the kind.
 */
#pragma once
// The kind steps of the grain builder: each reads the kind's own keys into
// a typed grain whose common envelope is still at its defaults.
#include "cal/builder/field_access.hpp"
#include "core/grain/consensus.hpp"
#include "core/grain/consent.hpp"
#include "core/grain/event.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/goal.hpp"
#include "core/grain/observation.hpp"
#include "core/grain/reasoning.hpp"
#include "core/grain/skill.hpp"
#include "core/grain/state.hpp"
#include "core/grain/tool.hpp"
#include "core/grain/trigger.hpp"
#include "core/grain/workflow.hpp"
#include "core/result.hpp"

namespace kelno::cal {

core::Result<core::Fact> build_fact_from_json(const Fields& fields);
core::Result<core::Event> build_event_from_json(const Fields& fields);
core::Result<core::State> build_state_from_json(const Fields& fields);
core::Result<core::Workflow> build_workflow_from_json(const Fields& fields);
core::Result<core::Tool> build_tool_from_json(const Fields& fields);
core::Result<core::Observation> build_observation_from_json(const Fields& fields);
core::Result<core::Goal> build_goal_from_json(const Fields& fields);
core::Result<core::Reasoning> build_reasoning_from_json(const Fields& fields);
core::Result<core::Consensus> build_consensus_from_json(const Fields& fields);
core::Result<core::Consent> build_consent_from_json(const Fields& fields);
// Unlike a step that leaves the envelope alone, this one may set the confidence, so the envelope
// has to be read afterwards.
core::Result<core::Skill> build_skill_from_json(const Fields& fields);
core::Result<core::Trigger> build_trigger_from_json(const Fields& fields);

}  // namespace kelno::cal
