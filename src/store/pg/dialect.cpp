/*
 * Turns one statement of the store's SQL into PostgreSQL text. translate first looks for a
 * hand-written replacement; failing that, it rewrites the insert form, the vector functions and
 * the placeholders in turn, then checks that no SQLite construct is left. Both paths end in
 * qualify_tables, which puts the schema from PgLayout before table names. Nothing is kept between
 * calls, and a statement that cannot be mapped comes back as a storage error quoting the text it
 * was given.
 */
#include "store/pg/dialect.hpp"

#include <array>
#include <optional>
#include <utility>

#include "core/json/debug_quote.hpp"
#include "core/text/trim.hpp"

namespace kelno::store::pg {

using core::KelnoError;
using core::Result;

namespace {

// How a replacing insert into one table becomes an upsert. A column left out of the assignments
// keeps its stored value on a conflict, so a column added to one of these tables needs adding here
// too. PostgreSQL rejects an ON CONFLICT DO UPDATE whose own rows repeat a key, so a multi-row
// insert must hold each key once.
struct Upsert {
  std::string_view table;
  std::string_view target;
  std::string_view assignments;
};
constexpr std::array<Upsert, 5> kUpserts = {{
    {"meta", "(k)", "v = EXCLUDED.v"},
    {"heads", "(ns,s,p,seq)", "hash = EXCLUDED.hash, created_at = EXCLUDED.created_at"},
    {"fts_doc", "(seq)", "len = EXCLUDED.len"},
    {"telem_meta", "(k)", "v = EXCLUDED.v"},
    {"entity_latest", "(ns,s,p)", "o = EXCLUDED.o, seq = EXCLUDED.seq, hash = EXCLUDED.hash"},
}};

// Each branch counts the rows of one table whose seq has no match in grains, and HAVING drops a
// branch that counts zero. A store without such rows yields no lines at all, while three stray
// heads rows yield 'heads rows without a grain: 3'.
constexpr std::string_view kOrphanRows =
    "SELECT * FROM (SELECT 'heads rows without a grain: ' || count(*)::text AS line FROM heads h LEFT JOIN grains "
    "g ON g.seq = h.seq WHERE g.seq IS NULL HAVING count(*) > 0 UNION ALL SELECT 'entity_latest rows without a "
    "grain: ' || count(*)::text FROM entity_latest e LEFT JOIN grains g ON g.seq = e.seq WHERE g.seq IS NULL "
    "HAVING count(*) > 0 UNION ALL SELECT 'triples rows without a grain: ' || count(*)::text FROM triples t LEFT "
    "JOIN grains g ON g.seq = t.seq WHERE g.seq IS NULL HAVING count(*) > 0 UNION ALL SELECT 'osp rows without a "
    "grain: ' || count(*)::text FROM osp o LEFT JOIN grains g ON g.seq = o.seq WHERE g.seq IS NULL HAVING "
    "count(*) > 0 ) checks";

// A statement replaced outright, matched on its full trimmed text when `whole` is set and on its
// opening words otherwise. The replacement skips the placeholder rewrite, so it is written with $N
// already, and those numbers must fit the parameters bound for the store's statement.
struct Fixed {
  std::string_view store;
  bool whole;
  std::string_view pg;
};
// The telem_ inserts count on the server: a first row starts at 1 and a conflict adds to the
// stored count, read through the table's own name. first_ms is absent from its SET list, so it
// keeps the value of the first insert.
constexpr std::array<Fixed, 6> kFixed = {{
    {"DROP INDEX idx_fts", true, "DROP INDEX IF EXISTS idx_fts"},
    {"SELECT COALESCE(SUM(len),0) FROM fts_doc", true, "SELECT COALESCE(SUM(len),0)::bigint FROM fts_doc"},
    {"PRAGMA integrity_check", true, kOrphanRows},
    {"INSERT OR REPLACE INTO telem_grain_access", false,
     "INSERT INTO telem_grain_access(hash, ns, recall_count, first_ms, last_ms) VALUES ($1, $2, 1, $3, $3) ON "
     "CONFLICT (hash) DO UPDATE SET recall_count = telem_grain_access.recall_count + 1, last_ms = "
     "EXCLUDED.last_ms, ns = EXCLUDED.ns"},
    {"INSERT OR REPLACE INTO telem_query_stat", false,
     "INSERT INTO telem_query_stat(qkey, ns, sample, run_count, last_ms, empty_count, sum_results, subject_fp) "
     "VALUES ($1, $2, $3, 1, $4, $5, $6, $7) ON CONFLICT (qkey) DO UPDATE SET run_count = "
     "telem_query_stat.run_count + 1, last_ms = EXCLUDED.last_ms, empty_count = telem_query_stat.empty_count + "
     "EXCLUDED.empty_count, sum_results = telem_query_stat.sum_results + EXCLUDED.sum_results, sample = "
     "EXCLUDED.sample, ns = EXCLUDED.ns, subject_fp = EXCLUDED.subject_fp"},
    {"INSERT OR REPLACE INTO telem_budget_stat", false,
     "INSERT INTO telem_budget_stat(id, sample_count, overflow_count) VALUES (1, 1, $1) ON CONFLICT (id) DO "
     "UPDATE SET sample_count = telem_budget_stat.sample_count + 1, overflow_count = "
     "telem_budget_stat.overflow_count + EXCLUDED.overflow_count"},
}};

// Names are compared exactly. A table missing here gets no prefix and is looked up through the
// connection's search path.
constexpr std::array<std::string_view, 25> kTables = {
    "osp",        "meta",        "blobs",         "heads",         "oplog",           "terms",
    "grains",     "ns_reg",      "fts_doc",       "run_idx",       "triples",         "counters",
    "fts_post",   "prov_idx",    "fts_vocab",     "corpus_idx",    "embeddings",      "telem_meta",
    "thread_idx", "entity_latest", "telem_query_stat", "telem_recall_log", "telem_budget_stat",
    "telem_grain_access", "run_link_idx"};

constexpr std::array<std::string_view, 7> kTableKeywords = {"ON", "FROM", "JOIN", "INTO", "TABLE", "UPDATE",
                                                            "EXISTS"};

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text without white space at its end (or at its start).
std::string_view trim_end(std::string_view s) {
  const std::string_view t = core::trim_white_space(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}
std::string_view trim_start(std::string_view s) {
  const std::string_view t = core::trim_white_space(s);
  if (t.empty()) return {};
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

bool is_table_keyword(std::string_view word) {
  for (std::string_view k : kTableKeywords) {
    if (k.size() != word.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < k.size(); ++i) {
      char c = word[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != k[i]) eq = false;
    }
    if (eq) return true;
  }
  return false;
}

bool is_store_table(std::string_view word) {
  for (std::string_view t : kTables)
    if (t == word) return true;
  return false;
}

// Replaces vector_distance_cos(a, b) by pgvector's cosine distance operator. Only a comma outside
// inner parentheses splits the arguments, so vector_distance_cos(e, vector32(?1)) becomes (e <=>
// vector32(?1)). The search restarts from the front after each replacement and ends because the
// new text has one call fewer. A call without its comma or closing parenthesis is an error.
Result<std::string> rewrite_distance(std::string text, std::string_view original) {
  static constexpr std::string_view kName = "vector_distance_cos(";
  for (std::size_t at; (at = text.find(kName)) != std::string::npos;) {
    const std::size_t open = at + kName.size();
    int depth = 0;
    std::optional<std::size_t> split;
    std::optional<std::size_t> close;
    for (std::size_t i = open; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth > 0) {
          --depth;
        } else {
          close = i;
          break;
        }
      } else if (c == ',' && depth == 0 && !split) {
        split = i;
      }
    }
    if (!close || !split)
      return std::unexpected(KelnoError::storage("unparseable vector_distance_cos in: " + std::string(original)));
    const std::string a(core::trim_white_space(std::string_view(text).substr(open, *split - open)));
    const std::string b(core::trim_white_space(std::string_view(text).substr(*split + 1, *close - *split - 1)));
    text = text.substr(0, at) + "(" + a + " <=> " + b + ")" + text.substr(*close + 1);
  }
  return text;
}

// Turns vector32(?2) into ((?2)::text::vector). The inner cast makes the server take the
// placeholder as text, which the outer one parses into a vector. The argument ends at the first
// closing parenthesis, so it must hold none itself.
Result<std::string> rewrite_vector_literals(std::string text, std::string_view original) {
  static constexpr std::string_view kName = "vector32(";
  for (std::size_t at; (at = text.find(kName)) != std::string::npos;) {
    const std::size_t open = at + kName.size();
    const std::size_t close = text.find(')', open);
    if (close == std::string::npos)
      return std::unexpected(KelnoError::storage("unparseable vector32 in: " + std::string(original)));
    text = text.substr(0, at) + "((" + text.substr(open, close - open) + ")::text::vector)" + text.substr(close + 1);
  }
  return text;
}

// Changes only the question mark and lets the digits follow, so ?12 becomes $12. One inside a
// single-quoted literal, or without a digit after it, is copied. A doubled quote in a literal
// flips the flag twice and so leaves it as it was.
std::string dollar_placeholders(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool literal = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') literal = !literal;
    if (c == '?' && !literal && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      out.push_back('$');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

// A single pass that prefixes a table only when nothing but white space parts it from the keyword
// before it: with schema s, FROM heads h becomes FROM "s".heads h. Elsewhere a matching word is
// left alone, so a column may share a table's name.
std::string qualify_tables(std::string_view sql, const PgLayout& layout) {
  std::string out;
  out.reserve(sql.size() + 64);
  enum class State { Plain, Literal, Identifier } state = State::Plain;
  bool after_keyword = false;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (state == State::Literal || state == State::Identifier) {
      out.push_back(c);
      if ((state == State::Literal && c == '\'') || (state == State::Identifier && c == '"')) state = State::Plain;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      out.push_back(c);
      state = c == '\'' ? State::Literal : State::Identifier;
      after_keyword = false;
      ++i;
      continue;
    }
    if (is_word_char(c)) {
      const std::size_t start = i;
      while (i < sql.size() && is_word_char(sql[i])) ++i;
      const std::string_view word = sql.substr(start, i - start);
      const bool dotted = start > 0 && sql[start - 1] == '.';
      if (after_keyword && !dotted && is_store_table(word)) {
        out.push_back('"');
        out.append(layout.schema_for(word));
        out.append("\".");
      }
      out.append(word);
      // Set from the latest word alone: in DO UPDATE SET the word SET clears it, and in IF NOT
      // EXISTS the last word sets it.
      after_keyword = is_table_keyword(word);
      continue;
    }
    // Unicode white space: the ASCII blanks plus the multi-byte spaces,
    // which are copied byte by byte without touching the flag.
    if (is_ascii_space(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t len = 1;
      while (i + len < sql.size() && (static_cast<unsigned char>(sql[i + len]) & 0xC0) == 0x80) ++len;
      const std::string_view ch = sql.substr(i, len);
      if (!core::is_blank(ch)) after_keyword = false;
      out.append(ch);
      i += len;
      continue;
    }
    out.push_back(c);
    // Punctuation ends a keyword's reach: in FROM (SELECT the parenthesis clears the flag, and the
    // inner FROM sets it anew.
    after_keyword = false;
    ++i;
  }
  return out;
}

Result<std::string> translate(std::string_view sql, const PgLayout& layout) {
  const std::string_view trimmed = core::trim_white_space(sql);
  // Must come before the insert rewrite: the telem_ inserts listed in kFixed have no entry in
  // kUpserts and would be refused there.
  for (const Fixed& f : kFixed) {
    if (f.whole ? trimmed == f.store : trimmed.starts_with(f.store)) return qualify_tables(f.pg, layout);
  }

  std::string text;
  const std::string_view lead = trim_start(sql);
  static constexpr std::string_view kReplace = "INSERT OR REPLACE INTO ";
  static constexpr std::string_view kIgnore = "INSERT OR IGNORE INTO ";
  // A failed statement ends the transaction here anyway.
  static constexpr std::string_view kRollback = "INSERT OR ROLLBACK INTO ";
  if (lead.starts_with(kReplace)) {
    const std::string_view rest = lead.substr(kReplace.size());
    std::size_t n = 0;
    while (n < rest.size() && is_word_char(rest[n])) ++n;
    const std::string_view table = rest.substr(0, n);
    const Upsert* found = nullptr;
    for (const Upsert& u : kUpserts)
      if (u.table == table) found = &u;
    if (found == nullptr)
      return std::unexpected(
          KelnoError::storage("no upsert mapping for table " + core::quote_debug(table) + " in: " + std::string(sql)));
    // For example, INSERT OR REPLACE INTO meta(k,v) VALUES (?1,?2) becomes INSERT INTO meta(k,v)
    // VALUES (?1,?2) ON CONFLICT (k) DO UPDATE SET v = EXCLUDED.v.
    text = "INSERT INTO " + std::string(trim_end(rest)) + " ON CONFLICT " + std::string(found->target) +
           " DO UPDATE SET " + std::string(found->assignments);
  } else if (lead.starts_with(kIgnore)) {
    // Without a target the clause covers a conflict on any unique constraint; other failures, such
    // as a NULL in a NOT NULL column, still raise an error.
    text = "INSERT INTO " + std::string(trim_end(lead.substr(kIgnore.size()))) + " ON CONFLICT DO NOTHING";
  } else if (lead.starts_with(kRollback)) {
    text = "INSERT INTO " + std::string(lead.substr(kRollback.size()));
  } else {
    text = std::string(sql);
  }

  KELNO_TRY(text, rewrite_distance(std::move(text), sql));
  KELNO_TRY(text, rewrite_vector_literals(std::move(text), sql));
  text = dollar_placeholders(text);
  // Catches spellings the steps above do not recognise, such as vector32 (?1) with a space, or two
  // spaces before INTO. The search ignores quoting, so a literal that holds one of these words is
  // refused as well.
  for (std::string_view construct : {"INSERT OR REPLACE", "INSERT OR IGNORE", "INSERT OR ROLLBACK", "PRAGMA",
                                     "vector32", "vector_distance_cos"}) {
    if (text.find(construct) != std::string::npos)
      return std::unexpected(
          KelnoError::storage("untranslated " + std::string(construct) + " construct in: " + std::string(sql)));
  }
  return qualify_tables(text, layout);
}

}  // namespace kelno::store::pg
