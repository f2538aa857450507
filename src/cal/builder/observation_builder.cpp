// The observation kind step: the text arrives under `content` and becomes
// the object unless the fields name an `object` of their own. The other
// observation keys are on the kind's list but not read.
#include "cal/builder/kind_builders.hpp"

namespace kelno::cal {

core::Result<core::Observation> build_observation_from_json(const Fields& fields) {
  KELNO_TRY(std::string content, require_text(fields, "content", "observation"));
  core::Observation o(read_text(fields, "observer_id").value_or("unknown"),
                      read_text(fields, "observer_type").value_or("agent"));
  if (auto subject = read_text(fields, "subject")) o = std::move(o).with_subject(std::move(*subject));
  return std::move(o).with_object(read_text(fields, "object").value_or(std::move(content)));
}

}  // namespace kelno::cal
