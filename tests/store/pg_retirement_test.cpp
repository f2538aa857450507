// Dictionary ids another handle's erasure retires on a PostgreSQL memory: a
// read-only handle whose cached ids are retired in the middle of a read
// finds the name erased and written again between the read's start and its
// statements, as a freshly opened handle finds it, whether the generation
// it checks was asked on its own or came back with the read's rows; a write
// that loses every attempt says that it was given up.
#include <gtest/gtest.h>

#include <string>

#include "pg_test_server.hpp"
#include "store/fresh_read.hpp"
#include "store/pg/pg_err.hpp"
#include "store/write/deadlock_retry.hpp"
#include "store/open.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/shared_schema_db.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/forget_subject.hpp"
#include "write_fixture.hpp"

namespace kelno::store::pg {
namespace {

using store::testing::fact;

class PgRetirement : public ::testing::Test {
 protected:
  void SetUp() override {
    KELNO_REQUIRE_PG_SERVER();
    schema_ = ::kelno::store::pg::testing::fresh_schema("readret");
  }
  void TearDown() override {
    if (!schema_.empty()) ::kelno::store::pg::testing::run_outside("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }
  std::unique_ptr<Kelno> open(bool read_only) {
    std::optional<KelnoOptions> options;
    if (read_only) {
      options.emplace();
      options->read_only = true;
    }
    auto m = open_postgres_internal(::kelno::store::pg::testing::server_url(), schema_, options, TelemetryMode::Off);
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? std::move(*m) : nullptr;
  }
  std::string schema_;
};

// The address of the head of (shared, pat, city) as `reader` reads it now.
Result<std::optional<core::Hash>> head_of(Kelno& reader) {
  KELNO_TRY(auto grain, latest_stored(reader, "shared", "pat", "city"));
  if (!grain) return std::optional<core::Hash>{};
  return std::optional<core::Hash>(grain->hash);
}

// The writer erases the subject of (pat, city) and writes the fact again
// under new ids; the new head's address.
std::optional<core::Hash> erase_and_write_again(Kelno& writer) {
  auto erased = forget_subject_inner(writer, "shared", "pat", false, std::nullopt);
  EXPECT_TRUE(erased) << erased.error().to_string();
  auto again = add(writer, fact("pat", "city", "rome", 1700000000001));
  EXPECT_TRUE(again) << again.error().to_string();
  if (!again) return std::nullopt;
  return *again;
}

TEST_F(PgRetirement, AReadFindsWhatAnErasureRenamedAndAWriterStoredAgainWhileItRan) {
  auto writer = open(false);
  auto reader = open(true);
  ASSERT_TRUE(writer && reader);
  auto first = add(*writer, fact("pat", "city", "paris"));
  ASSERT_TRUE(first) << first.error().to_string();
  // The reader caches the ids of shared, pat and city.
  auto before = head_of(*reader);
  ASSERT_TRUE(before && *before == std::optional<core::Hash>(*first));

  // The read begins with those ids cached; before its statements run, the
  // writer erases the subject (every name of the fact is retired, nothing
  // else naming it) and writes the fact again under new ids.
  std::optional<core::Hash> second;
  int runs = 0;
  auto read = read_as_if_fresh(*reader, [&]() -> Result<std::optional<core::Hash>> {
    if (runs++ == 0) second = erase_and_write_again(*writer);
    return head_of(*reader);
  });
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_TRUE(second);
  EXPECT_EQ(*read, std::optional<core::Hash>(*second)) << "the read answers as a fresh handle would";
  EXPECT_EQ(runs, 2);
  auto fresh = open(true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*head_of(*fresh), std::optional<core::Hash>(*second));

  // With nothing retired since, a read runs once, on its cached ids.
  runs = 0;
  auto quiet = read_as_if_fresh(*reader, [&] {
    ++runs;
    return head_of(*reader);
  });
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, std::optional<core::Hash>(*second));
  EXPECT_EQ(runs, 1);
}

// A read's last statement brings the retirement generation back with its
// rows. It must be read after them: a statement whose own work moves the
// generation (as an erasure committed just before its snapshot would) is
// seen to have moved it, and the read runs again.
TEST_F(PgRetirement, TheGenerationAReadCarriesIsReadAfterItsRows) {
  auto writer = open(false);
  auto reader = open(true);
  ASSERT_TRUE(writer && reader);
  auto first = add(*writer, fact("pat", "city", "paris"));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(head_of(*reader));
  int runs = 0;
  std::optional<std::int64_t> moved_to;
  auto read = read_as_if_fresh(*reader, [&]() -> Result<std::optional<core::Hash>> {
    KELNO_TRY(auto head, head_of(*reader));
    if (runs++ == 0) {
      auto bumped = reader->db().query_hot(
          "INSERT INTO counters(name, v) VALUES ('retired', 1) ON CONFLICT (name) DO UPDATE SET v = counters.v + 1 "
          "RETURNING v",
          {});
      EXPECT_TRUE(bumped && bumped->size() == 1) << (bumped ? "" : bumped.error().to_string());
      if (bumped && !bumped->empty()) moved_to = bumped->front().integer(0);
    }
    return head;
  });
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_TRUE(moved_to);
  EXPECT_EQ(runs, 2) << "the generation the statement moved is the one its read checks";
  auto* shared = shared_schema(reader->db());
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(shared->caches_current_at(*moved_to));
}

// A generation carried by one statement of a read says nothing about a
// later statement that did not carry it (here one inside a read snapshot):
// an erasure and a rewrite between the two are found, and the read runs
// again on fresh ids.
TEST_F(PgRetirement, AGenerationCarriedEarlierInAReadIsNotBelievedAfterALaterStatement) {
  auto writer = open(false);
  auto reader = open(true);
  ASSERT_TRUE(writer && reader);
  auto first = add(*writer, fact("pat", "city", "paris"));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(head_of(*reader));
  std::optional<core::Hash> second;
  int runs = 0;
  auto read = read_as_if_fresh(*reader, [&]() -> Result<std::optional<core::Hash>> {
    if (runs++ > 0) return head_of(*reader);
    KELNO_TRY(auto carried, head_of(*reader));
    EXPECT_EQ(carried, std::optional<core::Hash>(*first));
    second = erase_and_write_again(*writer);
    EXPECT_TRUE(reader->db().begin_snapshot());
    auto within = head_of(*reader);
    reader->db().end_read();
    return within;
  });
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_TRUE(second);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(*read, std::optional<core::Hash>(*second)) << "the read answers as a fresh handle would";
}

TEST_F(PgRetirement, AWriteLostOnEveryAttemptSaysItWasGivenUpAndNotRunAgain) {
  auto writer = open(false);
  ASSERT_TRUE(writer);
  int attempts = 0;
  auto lost = retrying_lost_deadlocks(*writer, [&]() -> Result<int> {
    ++attempts;
    return std::unexpected(ids_retired());
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(attempts, 9);
  const std::string text = lost.error().to_string();
  EXPECT_TRUE(text.starts_with("STO-E001: storage error: write given up after 9 attempts")) << text;
  EXPECT_NE(text.find("the write was not run again: nothing of it was stored"), std::string::npos) << text;
  EXPECT_EQ(text.find("runs again"), std::string::npos) << text;
  EXPECT_FALSE(store::lost_to_deadlock(*writer, lost.error())) << "a write around this one does not run it again too";

  // A loss followed by a stored attempt is the stored attempt.
  attempts = 0;
  auto stored = retrying_lost_deadlocks(*writer, [&]() -> Result<int> {
    if (++attempts < 3) return std::unexpected(ids_retired());
    return 7;
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 7);
}

}  // namespace
}  // namespace kelno::store::pg
