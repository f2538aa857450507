#pragma once
// A run of multi-row upserts into one table sent as a few statements whose
// rows come in one array parameter per column ("INSERT INTO t(a,b) SELECT *
// FROM unnest($1,$2) ON CONFLICT … DO UPDATE …"). A statement of a few
// dozen value rows makes the server bind and check every parameter on its
// own; the arrays cost it a fraction of that. A statement may update a row
// only once, so a run is cut wherever a key repeats; the rows keep their
// order, and the table ends up as after the statements one by one.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/pg/bulk_write.hpp"

namespace kelno::store::pg {

// The parts of an upsert whose rows are bare placeholders: "INSERT INTO
// t(cols)", the conflict clause, the column count and where the conflict
// key's columns sit.
struct UpsertForm {
  std::string head;
  std::string tail;
  std::size_t width = 0;
  std::vector<std::size_t> key;
};
std::optional<UpsertForm> upsert_form(std::string_view text);

// Sends the rows of `statements` (each of `form`, in order) as unnest
// upserts; `types` are the columns' types. False, with nothing sent, when a
// value does not fit its column's array.
core::Result<bool> send_upsert_run(PGconn* c, const UpsertForm& form, std::span<const BulkStatement* const> statements,
                                   std::span<const Oid> types);

}  // namespace kelno::store::pg
