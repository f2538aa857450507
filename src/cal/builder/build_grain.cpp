/*
 * Builds a grain from a type name and a JSON object of fields. Checks that hold for any kind run
 * first, so a bad `run_id` is refused even when the type name is unknown too. An exact,
 * case-sensitive search of a static table then picks the kind's builder, and its result passes
 * through the shared envelope step. The first error ends the build and is returned with its
 * message unchanged.
 */
#include "cal/builder/build_grain.hpp"

#include <array>

namespace kelno::cal {
namespace {

template <class G>
core::Result<BuiltGrain> finish(core::Result<G> built, std::string_view grain_type,
                                const Fields& fields) {
  if (!built) return std::unexpected(std::move(built).error());
  KELNO_TRY_VOID(apply_common(fields, grain_type, built->common()));
  return BuiltGrain(std::move(*built));
}

// The kind builders return different types, so a table of plain function pointers cannot hold them
// directly. Passing the builder as a template argument gives them all one signature.
template <auto Build>
core::Result<BuiltGrain> branch(const Fields& fields, std::string_view grain_type) {
  return finish(Build(fields), grain_type, fields);
}

}  // namespace

core::Result<BuiltGrain> build_typed_grain(std::string_view grain_type, const Fields& fields) {
  KELNO_TRY_VOID(check_fields_up_front(fields));
  using Builder = core::Result<BuiltGrain> (*)(const Fields&, std::string_view);
  struct Branch {
    std::string_view name;
    Builder build;
  };
  // One branch per host-addable kind, in registry order.
  static constexpr std::array<Branch, 12> kBranches{{
      {"fact", &branch<build_fact_from_json>},
      {"event", &branch<build_event_from_json>},
      {"state", &branch<build_state_from_json>},
      {"workflow", &branch<build_workflow_from_json>},
      {"tool", &branch<build_tool_from_json>},
      {"observation", &branch<build_observation_from_json>},
      {"goal", &branch<build_goal_from_json>},
      {"reasoning", &branch<build_reasoning_from_json>},
      {"consensus", &branch<build_consensus_from_json>},
      {"consent", &branch<build_consent_from_json>},
      {"skill", &branch<build_skill_from_json>},
      {"trigger", &branch<build_trigger_from_json>},
  }};
  for (const Branch& b : kBranches)
    if (b.name == grain_type) return b.build(fields, grain_type);
  return std::unexpected(core::KelnoError::validation(unbuildable_type_message(grain_type)));
}

}  // namespace kelno::cal
