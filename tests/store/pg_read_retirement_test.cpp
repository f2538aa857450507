// A read-only handle of a PostgreSQL memory whose cached ids another
// handle's erasure retires in the middle of a read: the name erased and
// written again between the read's start and its statements is found, as a
// freshly opened handle finds it.
#include <gtest/gtest.h>

#include <string>

#include "pg_test_server.hpp"
#include "store/fresh_read.hpp"
#include "store/open.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/forget_subject.hpp"
#include "write_fixture.hpp"

namespace kelno::store::pg {
namespace {

using store::testing::fact;

class PgReadRetirement : public ::testing::Test {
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

TEST_F(PgReadRetirement, AReadFindsWhatAnErasureRenamedAndAWriterStoredAgainWhileItRan) {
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
    if (runs++ == 0) {
      auto erased = forget_subject_inner(*writer, "shared", "pat", false, std::nullopt);
      EXPECT_TRUE(erased) << erased.error().to_string();
      auto again = add(*writer, fact("pat", "city", "rome", 1700000000001));
      EXPECT_TRUE(again) << again.error().to_string();
      if (again) second = *again;
    }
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

}  // namespace
}  // namespace kelno::store::pg
