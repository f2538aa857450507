#include "cal/builder/build_grain.hpp"

namespace kelno::cal {
namespace {

template <class G>
core::Result<BuiltGrain> finish(core::Result<G> built, std::string_view grain_type,
                                const Fields& fields) {
  if (!built) return std::unexpected(std::move(built).error());
  KELNO_TRY_VOID(apply_common(fields, grain_type, built->common()));
  return BuiltGrain(std::move(*built));
}

}  // namespace

core::Result<BuiltGrain> build_typed_grain(std::string_view grain_type, const Fields& fields) {
  KELNO_TRY_VOID(check_fields_up_front(fields));
  if (grain_type == "fact") return finish(build_fact_from_json(fields), grain_type, fields);
  if (grain_type == "workflow") return finish(build_workflow_from_json(fields), grain_type, fields);
  if (grain_type == "tool") return finish(build_tool_from_json(fields), grain_type, fields);
  if (grain_type == "trigger") return finish(build_trigger_from_json(fields), grain_type, fields);
  return std::unexpected(core::KelnoError::validation(unbuildable_type_message(grain_type)));
}

}  // namespace kelno::cal
