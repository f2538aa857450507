/*
 * Checks the rewriting of the store's SQL text into PostgreSQL's as plain string work, with no
 * server and no statement run. Two of the tests walk a table of cases through `translate`: one
 * expects an exact output for each input, the other an exact error. The third calls
 * `qualify_tables` alone, to see which schema each table name gets. Comparison is character for
 * character, so a change in spacing or quoting of the output fails here even if the SQL means the
 * same.
 */
#include <gtest/gtest.h>

#include "store/pg/dialect.hpp"

namespace kelno::store::pg {
namespace {

TEST(PgDialect, StatementsTranslate) {
  // Dereferenced without a check, so the name has to be one `single` accepts.
  const auto layout = *PgLayout::single("mem");
  struct Case {
    std::string store;
    std::string pg;
  };
  // Outer whitespace is trimmed but inner whitespace stays, as the `JOIN\n\t` case shows. An
  // upsert needs its table's key: for `meta` the conflict target is `k`, and the other listed
  // column, `v`, is set from EXCLUDED. OR IGNORE names no target. Arguments split only at the
  // outer comma, so `f(b, c)` stays one operand.
  const std::vector<Case> cases = {
      {"INSERT OR REPLACE INTO meta(k, v) VALUES (?1, ?2)",
       "INSERT INTO \"mem\".meta(k, v) VALUES ($1, $2) ON CONFLICT (k) DO UPDATE SET v = EXCLUDED.v"},
      {"  \n INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2) \n",
       "INSERT INTO \"mem\".fts_doc(seq,len) VALUES ($1,$2) ON CONFLICT (seq) DO UPDATE SET len = EXCLUDED.len"},
      {"INSERT OR IGNORE INTO ns_reg(ns, n) VALUES (?1, 0)",
       "INSERT INTO \"mem\".ns_reg(ns, n) VALUES ($1, 0) ON CONFLICT DO NOTHING"},
      // A failed statement ends the transaction on the server anyway.
      {"INSERT OR ROLLBACK INTO oplog(op_seq,hlc) VALUES (?1,?2),(?3,?4)",
       "INSERT INTO \"mem\".oplog(op_seq,hlc) VALUES ($1,$2),($3,$4)"},
      {" DROP INDEX idx_fts ", "DROP INDEX IF EXISTS idx_fts"},
      {"SELECT COALESCE(SUM(len),0) FROM fts_doc", "SELECT COALESCE(SUM(len),0)::bigint FROM \"mem\".fts_doc"},
      {"INSERT OR REPLACE INTO telem_budget_stat(id, sample_count, overflow_count) VALUES (1, COALESCE((SELECT "
       "sample_count FROM telem_budget_stat WHERE id = 1), 0) + 1, ?1)",
       "INSERT INTO \"mem\".telem_budget_stat(id, sample_count, overflow_count) VALUES (1, 1, $1) ON CONFLICT (id) "
       "DO UPDATE SET sample_count = telem_budget_stat.sample_count + 1, overflow_count = "
       "telem_budget_stat.overflow_count + EXCLUDED.overflow_count"},
      // Quoted text is left alone; only ?digits become $digits.
      {"SELECT k FROM meta WHERE k LIKE '?%' AND v = ?12 AND x = ?a",
       "SELECT k FROM \"mem\".meta WHERE k LIKE '?%' AND v = $12 AND x = ?a"},
      {"SELECT vector_distance_cos(e.vec, vector32(?1)) FROM embeddings e",
       "SELECT (e.vec <=> (($1)::text::vector)) FROM \"mem\".embeddings e"},
      {"SELECT vector_distance_cos(a, f(b, c)) FROM grains", "SELECT (a <=> f(b, c)) FROM \"mem\".grains"},
      // Table positions only: aliases, columns, qualified names, upper case,
      // quoted names and names after a comma are untouched.
      {"SELECT g.seq FROM heads h LEFT JOIN grains g ON g.seq = h.seq",
       "SELECT g.seq FROM \"mem\".heads h LEFT JOIN \"mem\".grains g ON g.seq = h.seq"},
      {"SELECT 1 FROM x.grains, GRAINS, \"grains\", 'grains' JOIN\n\t terms ON 1",
       "SELECT 1 FROM x.grains, GRAINS, \"grains\", 'grains' JOIN\n\t \"mem\".terms ON 1"},
      {"CREATE TABLE IF NOT EXISTS meta(k TEXT)", "CREATE TABLE IF NOT EXISTS \"mem\".meta(k TEXT)"},
      {"UPDATE grains SET superseded_by = ?1 WHERE EXISTS (SELECT 1 FROM oplog)",
       "UPDATE \"mem\".grains SET superseded_by = $1 WHERE EXISTS (SELECT 1 FROM \"mem\".oplog)"},
  };
  // A refused translation ends the test, since there is no text to compare; a wrong text is
  // recorded and the remaining cases still run.
  for (const Case& c : cases) {
    auto got = translate(c.store, layout);
    ASSERT_TRUE(got) << c.store << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.pg) << c.store;
  }
}

TEST(PgDialect, PairedLayoutPutsMetadataTablesInTheirSchema) {
  const auto layout = *PgLayout::paired("mem", "mem_meta");
  // With `single` all three names would get one schema; here `meta` and `telem_meta` go to the
  // second and `grains` stays in the first.
  EXPECT_EQ(qualify_tables("SELECT 1 FROM meta JOIN grains ON 1 JOIN telem_meta ON 1", layout),
            "SELECT 1 FROM \"mem_meta\".meta JOIN \"mem\".grains ON 1 JOIN \"mem_meta\".telem_meta ON 1");
}

TEST(PgDialect, RefusesWhatWouldGoOutHalfTranslated) {
  const auto layout = *PgLayout::single("mem");
  struct Case {
    std::string store;
    std::string error;
  };
  const std::string s = "STO-E001: storage error: ";
  // `oplog` has no known key to upsert on, though its plain insert translates above. A leading
  // comment hides the INSERT OR REPLACE from the rewrite, and the leftover construct is then
  // caught. The vector cases lack a second argument or a closing parenthesis.
  const std::vector<Case> cases = {
      {"INSERT OR REPLACE INTO oplog(op_seq) VALUES (?1)",
       s + "no upsert mapping for table \"oplog\" in: INSERT OR REPLACE INTO oplog(op_seq) VALUES (?1)"},
      {"/* c */ INSERT OR REPLACE INTO meta(k) VALUES (?1)",
       s + "untranslated INSERT OR REPLACE construct in: /* c */ INSERT OR REPLACE INTO meta(k) VALUES (?1)"},
      {"PRAGMA user_version", s + "untranslated PRAGMA construct in: PRAGMA user_version"},
      {"SELECT vector_distance_cos(a) FROM grains",
       s + "unparseable vector_distance_cos in: SELECT vector_distance_cos(a) FROM grains"},
      {"SELECT vector_distance_cos(a, b FROM grains",
       s + "unparseable vector_distance_cos in: SELECT vector_distance_cos(a, b FROM grains"},
      {"SELECT vector32(?1 FROM grains", s + "unparseable vector32 in: SELECT vector32(?1 FROM grains"},
  };
  for (const Case& c : cases) {
    auto got = translate(c.store, layout);
    // Must stop here on success, because the next line reads the error.
    ASSERT_FALSE(got) << c.store;
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace kelno::store::pg
