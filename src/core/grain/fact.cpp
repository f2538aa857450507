/*
 * Moves the three constructor texts into the fact and writes them to the grain body under fixed
 * keys, with no condition on their values.
 */
#include "core/grain/fact.hpp"

#include "core/record/grain_body.hpp"

namespace kelno::core {

Fact::Fact(std::string subject, std::string relation, std::string object)
    : subject(std::move(subject)), relation(std::move(relation)), object(std::move(object)) {}

Result<void> Fact::write_fields(GrainBody& body) const {
  // All three always, also when empty.
  body.put_text("subject", subject);
  body.put_text("relation", relation);
  body.put_text("object", object);
  return {};
}

}  // namespace kelno::core
