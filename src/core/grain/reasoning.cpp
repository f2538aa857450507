/*
 * Writes a reasoning's own fields, leaving out those that are absent.
 */
#include "core/grain/reasoning.hpp"

#include "core/record/grain_body.hpp"

namespace kelno::core {

Result<void> Reasoning::write_fields(GrainBody& body) const {
  // A list has no separate absent state, so an empty one is omitted, while a present but empty
  // conclusion is written.
  if (!premises.empty()) body.put_text_list("premises", premises);
  if (conclusion) body.put_text("conclusion", *conclusion);
  if (inference_method) body.put_text("inference_method", *inference_method);
  if (!alternatives_considered.empty()) body.put_text_list("alternatives_considered", alternatives_considered);
  if (thinking_content) body.put_text("thinking_content", *thinking_content);
  // Tests presence, so a set false is written.
  if (thinking_redacted) body.put_bool("thinking_redacted", *thinking_redacted);
  return {};
}

}  // namespace kelno::core
