/*
 * Serializes a grain of unknown kind by handing it to serialize_grain.
 */
#include "core/grain/grain.hpp"

#include "core/record/grain_writer.hpp"

namespace kelno::core {

Result<GrainRecord> Grain::serialize_dyn() const { return serialize_grain(*this); }

}  // namespace kelno::core
