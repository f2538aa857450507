#include "core/grain/observation.hpp"

#include "core/record/grain_body.hpp"

namespace kelno::core {

Result<void> Observation::write_fields(GrainBody& body) const {
  // The observer always, also when empty; the optional texts when present,
  // also when empty.
  body.put_text("observer_id", observer_id);
  body.put_text("observer_type", observer_type);
  if (subject) body.put_text("subject", *subject);
  if (object) body.put_text("object", *object);
  if (observer_model) body.put_text("observer_model", *observer_model);
  return {};
}

}  // namespace kelno::core
