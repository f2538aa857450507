#pragma once
// The one entry through which every surface builds a grain from loose data:
// a grain-type name, a JSON fields object and a sink.
//
// Order of a build (the first refusal, always VAL-E001, ends it and the
// sink is never called):
//   1. `run_id` check; 2. no byte 0 in a top-level string;
//   3. dispatch on the exact type name;
//   4. the kind's own keys; 5. the common envelope (namespace … tags, with
//      related_to); 6. context extras; 7. extra fields;
//   8. sink.consume(grain), whose result is the builder's.
#include <string_view>
#include <variant>

#include "cal/builder/envelope.hpp"
#include "cal/builder/grain_sink.hpp"
#include "cal/builder/kind_builders.hpp"

namespace kelno::cal {

// The kinds this builder has a branch for: every host-addable kind.
using BuiltGrain = std::variant<core::Fact, core::Event, core::State, core::Workflow, core::Tool,
                                core::Observation, core::Goal, core::Reasoning, core::Consensus,
                                core::Consent, core::Skill, core::Trigger>;

// Steps 1 to 7: the finished grain, not yet handed to a sink.
core::Result<BuiltGrain> build_typed_grain(std::string_view grain_type, const Fields& fields);

template <GrainSink Sink>
core::Result<typename Sink::Output> build_grain_from_json(std::string_view grain_type,
                                                          const Fields& fields, Sink sink) {
  KELNO_TRY(BuiltGrain grain, build_typed_grain(grain_type, fields));
  return std::visit([&](const auto& g) { return std::move(sink).consume(g); }, grain);
}

}  // namespace kelno::cal
