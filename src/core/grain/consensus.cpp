/*
 * Writes a consensus into the grain body, leaving out the key of whatever is unset. Optionals are
 * tested for presence, not value, so a dissent_count of 0 is still written.
 */
#include "core/grain/consensus.hpp"

#include "core/record/grain_body.hpp"

namespace kelno::core {

Result<void> Consensus::write_fields(GrainBody& body) const {
  if (!participating_observers.empty()) body.put_text_list("participating_observers", participating_observers);
  if (threshold) body.put_f64("threshold", *threshold);
  if (agreement_count) body.put_i64("agreement_count", *agreement_count);
  if (dissent_count) body.put_i64("dissent_count", *dissent_count);
  if (!dissent_grains.empty()) body.put_text_list("dissent_grains", dissent_grains);
  if (agreed_content) body.put_text("agreed_content", *agreed_content);
  return {};
}

}  // namespace kelno::core
