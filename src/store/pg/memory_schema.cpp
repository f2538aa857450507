/*
 * Judges from the PostgreSQL catalogs whether the schemas of a layout hold a memory, and words the
 * refusal when they do not. The survey runs up to three read-only queries in turn, each worth
 * asking only after the one before: does a schema exist, what relations does it hold, is the stamp
 * row there. It records facts and takes no decision; the caller weighs them and hands the same
 * survey to the error builder. A query that fails ends the survey with its error.
 */
#include "store/pg/memory_schema.hpp"

#include <array>

#include "store/pg/conn.hpp"
#include "store/pg/pg_err.hpp"

namespace kelno::store::pg {

using core::KelnoError;
using core::Result;

namespace {

// The store's tables and its telemetry's.
constexpr std::array<std::string_view, 25> kMemoryRelations = {
    "blobs",         "corpus_idx",      "counters",           "embeddings",       "entity_latest",
    "fts_doc",       "fts_post",        "fts_vocab",          "grains",           "heads",
    "meta",          "ns_reg",          "oplog",              "osp",              "prov_idx",
    "run_idx",       "terms",           "thread_idx",         "triples",          "telem_budget_stat",
    "telem_grain_access", "telem_meta", "telem_query_stat",   "telem_recall_log", "run_link_idx",
};

// Schema names are [A-Za-z0-9_] (PgLayout), so they need no escaping in an
// array literal.
std::string name_array(const std::vector<std::string>& names) {
  std::string out = "{";
  // The opening brace makes the size 1, so the first name gets no comma: a and b give {a,b}, no
  // names give {}.
  for (const std::string& n : names) out += (out.size() > 1 ? "," : "") + n;
  return out + "}";
}

Result<ResultPtr> run(PGconn* c, const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  // These pointers borrow from `params`, which must stay unchanged until the call below returns.
  for (const std::string& p : params) values.push_back(p.c_str());
  ResultPtr r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0));
  // Only a statement that returns a result set passes; even a successful command without one would
  // come back as an error.
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return std::unexpected(pg_err(r.get(), c));
  return r;
}

}  // namespace

// Compares the bare name exactly, case included. A table missing from the list is reported as
// foreign by the survey.
bool is_memory_relation(std::string_view name) {
  for (std::string_view known : kMemoryRelations)
    if (known == name) return true;
  return false;
}

Result<SchemaSurvey> survey_schemas(PGconn* c, const PgLayout& layout) {
  SchemaSurvey out;
  const std::string schemas = name_array(layout.schemas());
  KELNO_TRY(auto found, run(c, "SELECT count(*) FROM pg_namespace WHERE nspname = ANY($1::text[])", {schemas}));
  // Results come in text format, hence the comparison with "0". In a paired layout one schema of
  // the two is enough: a count of "1" sets `exists`.
  out.exists = PQntuples(found.get()) > 0 && std::string_view(PQgetvalue(found.get(), 0, 0)) != "0";
  if (!out.exists) return out;
  KELNO_TRY(auto relations, run(c,
                                "SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
                                "c.relnamespace WHERE n.nspname = ANY($1::text[]) AND c.relkind IN "
                                "('r','p','v','m','f','S') AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE "
                                "d.classid = 'pg_class'::regclass AND d.objid = c.oid AND d.deptype IN ('a','i')) "
                                "ORDER BY 1, 2",
                                {schemas}));
  bool has_meta = false;
  for (int i = 0; i < PQntuples(relations.get()); ++i) {
    // Both views point into `relations`, so a name that outlives the loop has to be copied.
    const std::string_view schema = PQgetvalue(relations.get(), i, 0);
    const std::string_view name = PQgetvalue(relations.get(), i, 1);
    if (schema == layout.meta_schema()) {
      has_meta = has_meta || name == kMemoryStampTable;
      out.counters = out.counters || name == "counters";
    }
    // Each table belongs in one schema of the layout; the same name in the
    // other one is not the memory's.
    const bool misplaced = layout.is_paired() && is_meta_table(name) != (schema == layout.meta_schema());
    if (!is_memory_relation(name) || misplaced) {
      out.foreign.push_back(std::string(schema) + "." + std::string(name));
    }
  }
  // Without the stamp table the query below would fail rather than find no row, so its absence
  // counts as unstamped.
  if (!has_meta) return out;
  KELNO_TRY(auto stamp, run(c,
                            "SELECT 1 FROM \"" + layout.schema_for(kMemoryStampTable) + "\"." +
                                std::string(kMemoryStampTable) + " WHERE k = $1",
                            {std::string(kMemoryStampKey)}));
  out.stamped = PQntuples(stamp.get()) > 0;
  return out;
}

KelnoError not_a_memory(const PgLayout& layout, const SchemaSurvey& survey, std::string_view doing) {
  std::string why;
  // Foreign relations are named first, even when the stamp is missing too.
  if (!survey.foreign.empty()) {
    constexpr std::size_t kNamed = 5;
    std::string names;
    // Seven foreign relations give five names and an ellipsis.
    for (std::size_t i = 0; i < survey.foreign.size() && i < kNamed; ++i) names += (i ? ", " : "") + survey.foreign[i];
    if (survey.foreign.size() > kNamed) names += ", \xE2\x80\xA6";
    why = "it holds relations no memory creates (" + names + ")";
  } else {
    why = "it carries no memory stamp";
  }
  std::string label = "\"" + layout.schema() + "\"";
  if (layout.is_paired()) label += " (metadata schema \"" + layout.meta_schema() + "\")";
  return KelnoError::schema_layout("postgres schema " + label + " is not a memory: " + why +
                                   " \xE2\x80\x94 refusing to " + std::string(doing) +
                                   " it; nothing was changed. Name a schema of its own for the memory");
}

}  // namespace kelno::store::pg
