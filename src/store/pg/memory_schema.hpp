#pragma once
// Whether the schemas a layout names hold a memory: what lets an open adopt
// them and a drop destroy them. A schema is a memory's when its metadata
// table carries the memory's stamp; an unstamped one is adopted only while
// it holds nothing but a memory's own relations (none, or those of an
// earlier bootstrap), so no open ever creates tables beside someone else's
// and no drop destroys data that belongs to no memory.
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "core/result.hpp"
#include "store/pg/layout.hpp"

namespace kelno::store::pg {

// The memory's stamp row: table `meta` of the metadata schema, this key.
inline constexpr std::string_view kMemoryStampTable = "meta";
inline constexpr std::string_view kMemoryStampKey = "pg_schema";

// A table a memory or its telemetry creates.
bool is_memory_relation(std::string_view name);

struct SchemaSurvey {
  // Some schema of the layout exists.
  bool exists = false;
  // The stamp row is present, whatever version it names.
  bool stamped = false;
  // The metadata schema holds the writers' `counters` table.
  bool counters = false;
  // "schema.relation" of every table, view or sequence no memory creates
  // (a sequence a column owns goes with its table), in name order.
  std::vector<std::string> foreign;
};

core::Result<SchemaSurvey> survey_schemas(PGconn* c, const PgLayout& layout);

// STO-E011 naming what makes the schemas no memory's, `doing` said as the
// refused act ("open", "drop").
core::KelnoError not_a_memory(const PgLayout& layout, const SchemaSurvey& survey, std::string_view doing);

}  // namespace kelno::store::pg
