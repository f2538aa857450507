#pragma once
// The kind steps of the grain builder: each reads the kind's own keys into
// a typed grain whose common envelope is still at its defaults.
#include "cal/builder/field_access.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/tool.hpp"
#include "core/grain/trigger.hpp"
#include "core/grain/workflow.hpp"
#include "core/result.hpp"

namespace kelno::cal {

core::Result<core::Fact> build_fact_from_json(const Fields& fields);
core::Result<core::Workflow> build_workflow_from_json(const Fields& fields);
core::Result<core::Tool> build_tool_from_json(const Fields& fields);
core::Result<core::Trigger> build_trigger_from_json(const Fields& fields);

}  // namespace kelno::cal
