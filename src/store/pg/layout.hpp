#pragma once
// Where one PostgreSQL memory lives: its own schema, which holds the store
// tables, and the schema of its engine metadata tables (the same schema in
// the single-schema layout, another one in the paired layout).
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelno::store::pg {

class PgLayout {
 public:
  // VAL-E001 unless the name is 1..63 bytes of [A-Za-z0-9_] not starting
  // with a digit, and is none of the server's catalogs
  // (information_schema, pg_*). Names are case-sensitive: they are always
  // sent quoted.
  static core::Result<PgLayout> single(std::string_view schema);
  static core::Result<PgLayout> paired(std::string_view schema, std::string_view meta_schema);
  // The `meta_schema` piece of the DSN, if any, picks the paired layout.
  static core::Result<PgLayout> from_url(std::string_view dsn, std::string_view schema);

  const std::string& schema() const { return schema_; }
  const std::string& meta_schema() const { return meta_schema_; }
  bool is_paired() const { return schema_ != meta_schema_; }
  // The memory schema, then the metadata schema when it is another one.
  std::vector<std::string> schemas() const;
  // The schema that holds store table `table`.
  const std::string& schema_for(std::string_view table) const;

 private:
  PgLayout(std::string schema, std::string meta) : schema_(std::move(schema)), meta_schema_(std::move(meta)) {}
  std::string schema_;
  std::string meta_schema_;
};

// The eight tables the metadata schema holds.
bool is_meta_table(std::string_view table);

}  // namespace kelno::store::pg
