// Vector storage and the approximate index on PostgreSQL.
#include "store/pg/pg_db.hpp"

namespace kelno::store::pg {

Result<void> PgDb::ensure_embeddings(std::uint32_t) { return {}; }
Result<void> PgDb::ensure_ann_index(std::uint32_t, std::uint32_t, std::uint32_t) {
  return std::unexpected(KelnoError::no_approximate_index("not built yet"));
}
Result<void> PgDb::drop_ann_index() { return {}; }
Result<void> PgDb::set_ann_ef_search(std::uint32_t ef_search) {
  ef_search_ = ef_search;
  return {};
}
Result<std::optional<std::uint32_t>> PgDb::ann_ef_search() { return ef_search_; }
Result<void> PgDb::set_exact_vector_scan(bool on) {
  exact_vector_scan_ = on;
  return {};
}
Result<std::optional<std::string>> PgDb::ann_index_name() { return std::nullopt; }

}  // namespace kelno::store::pg
