#pragma once
// Dropping a whole PostgreSQL memory: its schema and, in the paired
// layout, its metadata schema, with everything in them.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelno::store::pg {

struct HoldOverride {
  std::string reason;
  std::string actor;
};
struct DropOptions {
  // When present, live legal holds do not stop the drop.
  std::optional<HoldOverride> hold_override;
};

// Nothing to do when no schema of the layout exists. STO-E011, nothing
// dropped, unless the schemas are a memory's (stamped, and holding only a
// memory's relations); STO-E009 while the memory's meta table holds "hold:"
// rows and no override is given.
core::Result<void> drop_postgres_schema_with(std::string_view dsn, std::string_view schema,
                                             const DropOptions& options);

}  // namespace kelno::store::pg
