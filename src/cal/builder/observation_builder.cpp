// The observation kind step: the text arrives under `content` and becomes
// the object. A caller may name the text `object` instead; naming both with
// different texts is refused, since one of the two would be stored nowhere.
// The other observation keys are on the kind's list but not read.
#include "cal/builder/kind_builders.hpp"

namespace kelno::cal {

core::Result<core::Observation> build_observation_from_json(const Fields& fields) {
  KELNO_TRY(std::string content, require_text(fields, "content", "observation"));
  std::optional<std::string> object = read_text(fields, "object");
  if (object && *object != content) {
    return std::unexpected(core::KelnoError::validation(
        "observation takes its text as 'content' or as 'object', not two different texts: the object would "
        "replace the content"));
  }
  core::Observation o(read_text(fields, "observer_id").value_or("unknown"),
                      read_text(fields, "observer_type").value_or("agent"));
  if (auto subject = read_text(fields, "subject")) o = std::move(o).with_subject(std::move(*subject));
  return std::move(o).with_object(std::move(content));
}

}  // namespace kelno::cal
