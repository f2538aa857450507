#pragma once
// The store's SQL, written once in the SQLite dialect, rewritten for
// PostgreSQL. The rewrite is textual: it recognises the store's own way of
// writing SQL (upper-case keywords, "INSERT OR REPLACE INTO " with single
// spaces, lower-case table names) and refuses a text in which a construct
// of the embedded dialect would remain, rather than send it half-translated.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/pg/layout.hpp"

namespace kelno::store::pg {

// The final PostgreSQL text: fixed replacements, upserts, vector
// operators, `$N` placeholders, then schema-qualified table names.
core::Result<std::string> translate(std::string_view sql, const PgLayout& layout);

// Every store table name that follows ON, FROM, JOIN, INTO, TABLE, UPDATE
// or EXISTS (outside quotes, not after ".") prefixed with its schema.
std::string qualify_tables(std::string_view sql, const PgLayout& layout);

}  // namespace kelno::store::pg
