/*
 * Builds observations, chains their two optional setters and writes their fields into a record
 * body.
 */
#include "core/grain/observation.hpp"

#include <array>

#include "core/record/grain_body.hpp"

namespace kelno::core {

// The parameters shadow the members and are moved from here, so code added to the constructor body
// would read the emptied parameter unless it used this->.
Observation::Observation(std::string observer_id, std::string observer_type)
    : observer_id(std::move(observer_id)), observer_type(std::move(observer_type)) {}

// Callable only on a temporary or a moved observation; unlike the shared builders, it has no
// copying overload.
Observation Observation::with_subject(std::string value) && {
  subject = std::move(value);
  return std::move(*this);
}

Observation Observation::with_object(std::string value) && {
  object = std::move(value);
  return std::move(*this);
}

std::string_view as_str(ObservationMode mode) {
  // Order must match the enumerators: Batch has value 1 and picks "batch".
  static constexpr std::array<std::string_view, 3> kNames{"realtime", "batch", "streaming"};
  return kNames[static_cast<std::size_t>(mode)];
}

std::string_view as_str(ObservationScope scope) {
  static constexpr std::array<std::string_view, 3> kNames{"private", "shared", "public"};
  return kNames[static_cast<std::size_t>(scope)];
}

Result<void> Observation::write_fields(GrainBody& body) const {
  // Both always, also when empty.
  body.put_text("observer_id", observer_id);
  body.put_text("observer_type", observer_type);
  // Tests presence, not content, so a subject set to an empty text is still written.
  if (subject) body.put_text("subject", *subject);
  if (object) body.put_text("object", *object);
  if (observer_model) body.put_text("observer_model", *observer_model);
  if (observation_mode) body.put_text("observation_mode", as_str(*observation_mode));
  if (observation_scope) body.put_text("observation_scope", as_str(*observation_scope));
  return {};
}

}  // namespace kelno::core
