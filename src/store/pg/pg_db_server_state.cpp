// The PostgreSQL backend's answers to the capability operations that a
// memory file leaves to the store.
#include "store/pg/pg_db.hpp"

namespace kelno::store::pg {

Result<std::optional<ReservedRange>> PgDb::reserve_write(std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t,
                                                         std::int64_t) {
  return std::nullopt;
}
Result<std::optional<std::int64_t>> PgDb::intern_term(std::string_view) { return std::nullopt; }
Result<std::optional<std::int64_t>> PgDb::lookup_term(std::string_view) { return std::nullopt; }
Result<std::optional<std::string>> PgDb::lookup_term_str(std::int64_t) { return std::nullopt; }
Result<std::uint64_t> PgDb::scrub_term(std::int64_t, std::string_view) { return 0; }
Result<std::optional<CollectionStats>> PgDb::collection_stats() { return std::nullopt; }
Result<std::optional<TermList>> PgDb::terms_with_prefix(std::string_view) { return std::nullopt; }

}  // namespace kelno::store::pg
