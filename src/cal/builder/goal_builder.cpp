// The goal kind step: a description (or, only when `description` is absent,
// the `object` text), a subject, an object and the progress (what goal
// stagnation is measured by). The goal's other keys are on its list but not
// read, so a goal built here is always active.
#include "cal/builder/kind_builders.hpp"

namespace kelno::cal {

core::Result<core::Goal> build_goal_from_json(const Fields& fields) {
  auto description = read_text(fields, "description");
  if (!description) description = read_text(fields, "object");
  description = non_blank(std::move(description));
  if (!description)
    return std::unexpected(
        core::KelnoError::validation("goal requires non-empty 'description' (or 'object' as fallback)"));
  core::Goal g(std::move(*description));
  if (auto subject = read_text(fields, "subject")) g = std::move(g).with_subject(std::move(*subject));
  if (auto object = read_text(fields, "object")) g = std::move(g).with_object(std::move(*object));
  if (auto progress = read_number(fields, "progress")) g.progress = *progress;
  return g;
}

}  // namespace kelno::cal
