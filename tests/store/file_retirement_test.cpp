// Dictionary ids an erasure retires on a memory file, as a read-only handle
// meets them: whenever the file's writer erases a name and writes it again
// (before the read, after its name look-ups, or while the cache alone
// answers it), the read answers as a freshly opened handle would; and the
// check costs no statement while nothing is committed.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "store/fresh_read.hpp"
#include "store/open.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/forget_subject.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace file_retirement {
namespace {

using testing::TempMemory;
using testing::fact;

// The head read of `latest` (grain_lookup.cpp), by its opening.
constexpr std::string_view kHeadRead = "SELECT e.hash, g.blob";
constexpr std::string_view kMarkRead = "SELECT v FROM meta WHERE k";

void exec_on(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::optional<std::string> text_in(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// A memory file holding alice's and bob's facts, open read-only, and what
// its writer (in another process) commits when it erases alice and writes
// her again: the rows of a copy on which a writing handle did both, copied
// into the file in one transaction by a connection of the test's own. A
// handle of this process cannot be opened on the file beside the reader.
class ErasedAndWrittenAgain {
 public:
  ErasedAndWrittenAgain() {
    auto first = add(memory_.store(), fact("alice", "likes", "tea"));
    EXPECT_TRUE(first) << first.error().to_string();
    if (first) first_ = *first;
    EXPECT_TRUE(add(memory_.store(), fact("bob", "likes", "coffee")).has_value());
    copy_ = memory_.path() + ".copy";
    exec_on(memory_.path(), "VACUUM INTO '" + copy_ + "'");
    {
      auto writer = open_internal(copy_, std::nullopt, TelemetryMode::Off);
      EXPECT_TRUE(writer) << writer.error().to_string();
      auto erased = forget_subject_inner(**writer, "shared", "alice", false, std::nullopt);
      EXPECT_TRUE(erased) << erased.error().to_string();
      auto again = add(**writer, fact("alice", "likes", "mint", 1700000000001));
      EXPECT_TRUE(again) << again.error().to_string();
      if (again) second_ = *again;
    }
    // What the fixture claims: the name has a new id, and the mark moved.
    const std::string id = "SELECT CAST(id AS TEXT) FROM terms WHERE term = 'alice'";
    const std::string mark = "SELECT v FROM meta WHERE k = 'ids_retired'";
    EXPECT_NE(text_in(memory_.path(), id), text_in(copy_, id));
    EXPECT_NE(text_in(memory_.path(), mark), text_in(copy_, mark));
    KelnoOptions read_only;
    read_only.read_only = true;
    memory_.reopen(read_only);
  }

  // The writer's commit.
  void commit() {
    std::string sql = "ATTACH '" + copy_ + "' AS c; BEGIN IMMEDIATE;";
    for (const char* table : {"meta", "terms", "grains", "embeddings", "fts_vocab", "fts_post", "fts_doc", "triples",
                              "osp", "entity_latest", "heads", "oplog", "thread_idx", "prov_idx", "run_idx",
                              "corpus_idx", "ns_reg"}) {
      sql += std::string(" DELETE FROM main.") + table + "; INSERT INTO main." + table + " SELECT * FROM c." +
             table + ";";
    }
    exec_on(memory_.path(), sql + " COMMIT; DETACH c");
  }

  Kelno& reader() { return memory_.store(); }
  FaultPlan& plan() { return memory_.plan(); }
  const std::string& path() const { return memory_.path(); }
  const std::optional<core::Hash>& first() const { return first_; }
  const std::optional<core::Hash>& second() const { return second_; }

 private:
  TempMemory memory_;
  std::string copy_;
  std::optional<core::Hash> first_;
  std::optional<core::Hash> second_;
};

// The head of (shared, alice, likes) as the reader reads it now.
Result<std::optional<core::Hash>> head_of(Kelno& reader) {
  KELNO_TRY(auto grain, latest_stored(reader, "shared", "alice", "likes"));
  if (!grain) return std::optional<core::Hash>{};
  return std::optional<core::Hash>(grain->hash);
}

TEST(FileRetirement, AReadAnswersAsAFreshHandleWheneverTheNameWasErasedAndWrittenAgain) {
  enum class When { BeforeTheRead, AfterItsNameLookUps, WhileTheCacheAloneAnswers };
  for (const When when : {When::BeforeTheRead, When::AfterItsNameLookUps, When::WhileTheCacheAloneAnswers}) {
    SCOPED_TRACE(static_cast<int>(when));
    ErasedAndWrittenAgain m;
    ASSERT_TRUE(m.second());
    // The reader caches the ids of shared, alice and likes.
    auto before = read_as_if_fresh(m.reader(), [&] { return head_of(m.reader()); });
    ASSERT_TRUE(before) << before.error().to_string();
    ASSERT_EQ(*before, m.first());
    auto cached = read_as_if_fresh(m.reader(), [&] { return m.reader().term_lookup("alice"); });
    ASSERT_TRUE(cached && *cached);

    int runs = 0;
    if (when == When::WhileTheCacheAloneAnswers) {
      // A read that runs no statement: the cached id is all it uses.
      m.commit();
      auto id = read_as_if_fresh(m.reader(), [&] {
        ++runs;
        return m.reader().term_lookup("alice");
      });
      ASSERT_TRUE(id && *id) << (id ? "" : id.error().to_string());
      EXPECT_NE(**id, **cached) << "the retired id";
      EXPECT_EQ(text_in(m.path(), "SELECT CAST(id AS TEXT) FROM terms WHERE term = 'alice'"), std::to_string(**id));
      EXPECT_EQ(runs, 2);
      continue;
    }
    bool committed = false;
    if (when == When::BeforeTheRead) {
      m.commit();
    } else {
      // The names come from the cache; the writer commits before the head
      // read, the read's first statement.
      m.plan().before_statement = [&](std::string_view sql) {
        if (committed || !sql.starts_with(kHeadRead)) return;
        committed = true;
        m.commit();
      };
    }
    auto read = read_as_if_fresh(m.reader(), [&] {
      ++runs;
      return head_of(m.reader());
    });
    m.plan().before_statement = nullptr;
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, m.second()) << "the head written again";
    EXPECT_EQ(runs, 2);
    if (when == When::AfterItsNameLookUps) {
      EXPECT_TRUE(committed);
    }
  }
}

TEST(FileRetirement, TheCheckCostsNoStatementWhileNothingIsCommitted) {
  ErasedAndWrittenAgain m;
  std::vector<std::string> ran;
  m.plan().before_statement = [&](std::string_view sql) { ran.emplace_back(sql); };
  // The statements of one call, each by its opening.
  auto call = [&] {
    ran.clear();
    int runs = 0;
    auto read = read_as_if_fresh(m.reader(), [&] {
      ++runs;
      return head_of(m.reader());
    });
    EXPECT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(runs, 1);
    if (read) {
      EXPECT_EQ(*read, m.first());
    }
    std::vector<std::string_view> openings;
    for (const std::string& sql : ran)
      openings.push_back(sql.starts_with(kHeadRead) ? kHeadRead : sql.starts_with(kMarkRead) ? kMarkRead : sql);
    return openings;
  };
  call();  // the names looked up, the mark read once
  EXPECT_EQ(call(), std::vector<std::string_view>{kHeadRead}) << "nothing but the read";
  // Another connection commits without retiring anything: the mark is read
  // once, and the read is not run again.
  exec_on(m.path(), "INSERT INTO meta(k, v) VALUES ('test:other', '1')");
  EXPECT_EQ(call(), (std::vector<std::string_view>{kHeadRead, kMarkRead}));
  EXPECT_EQ(call(), std::vector<std::string_view>{kHeadRead});
}

}  // namespace
}  // namespace file_retirement
}  // namespace kelno::store
