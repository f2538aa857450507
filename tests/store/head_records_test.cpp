// The stored heads of many subjects read in slices: each subject gets the
// record latest_stored gives it, in input order, on both backends, and the
// rows that do not name their head are read through its address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/grain/fact.hpp"
#include "pg_test_server.hpp"
#include "store/open.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/head_records.hpp"
#include "store/term_lookups.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

core::Fact part_fact(const std::string& subject, const std::string& relation, const std::string& object) {
  core::Fact f = testing::fact(subject, relation, object);
  f.common().namespace_ = "ns-a";
  return f;
}

// Adds `n` subjects "s<i>" under relation "part" in "ns-a", supersedes
// every third, and gives every fifth a second relation only.
void fill(Kelno& store, int n) {
  std::vector<core::Fact> facts;
  for (int i = 0; i < n; ++i) {
    const std::string relation = i % 5 == 4 ? "other" : "part";
    facts.push_back(part_fact("s" + std::to_string(i), relation, "v" + std::to_string(i)));
  }
  std::vector<const core::AddableDyn*> batch;
  for (const core::Fact& f : facts) batch.push_back(&f);
  auto added = add_batch_inner(store, batch);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  for (int i = 0; i < n; i += 3) {
    if (i % 5 == 4) continue;
    core::Fact next = part_fact("s" + std::to_string(i), "part", "newer " + std::to_string(i));
    ASSERT_TRUE(supersede(store, (*added)[static_cast<std::size_t>(i)], next).has_value());
  }
}

// Each answer against latest_stored of the same subject.
void expect_as_latest(Kelno& store, const std::vector<std::string>& subjects) {
  auto records = head_records(store, "ns-a", subjects, "part");
  ASSERT_TRUE(records.has_value()) << records.error().to_string();
  ASSERT_EQ(records->size(), subjects.size());
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    auto one = latest_stored(store, "ns-a", subjects[i], "part");
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ((*records)[i].has_value(), one->has_value()) << subjects[i];
    if (!*one) continue;
    EXPECT_EQ((*records)[i]->address, (*one)->hash) << subjects[i];
    auto decoded = decode_stored((*records)[i]->bytes, (*records)[i]->address);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->get_str("object"), (*one)->get_str("object")) << subjects[i];
  }
}

// More subjects than one statement reads, repeats, subjects with no head
// under the relation and subjects the memory has never seen.
std::vector<std::string> mixed_subjects(int n) {
  std::vector<std::string> out;
  for (int i = n - 1; i >= 0; --i) out.push_back("s" + std::to_string(i));
  out.push_back("s3");
  out.push_back("never-seen");
  out.push_back("s0");
  return out;
}

TEST(HeadRecords, EachSubjectGetsItsLatestRecordInInputOrder) {
  testing::TempMemory memory;
  const int n = static_cast<int>(kHeadRecordsPerStatement) + 40;
  fill(memory.store(), n);
  expect_as_latest(memory.store(), mixed_subjects(n));

  auto none = head_records(memory.store(), "ns-b", mixed_subjects(3), "part");
  ASSERT_TRUE(none.has_value());
  for (const auto& record : *none) EXPECT_FALSE(record.has_value());
  auto nothing = head_records(memory.store(), "ns-a", {}, "part");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
  auto starred = head_records(memory.store(), "ns-*", mixed_subjects(3), "part");
  ASSERT_FALSE(starred.has_value());
}

TEST(HeadRecords, AHeadWhoseSeqNamesAnotherRowIsReadByItsAddress) {
  testing::TempMemory memory;
  fill(memory.store(), 8);
  // s1's head row pointing at s2's grain row, as a head repaired by
  // address alone would.
  auto moved = memory.store().db().execute(
      "UPDATE entity_latest SET seq = (SELECT seq FROM entity_latest WHERE s = (SELECT id FROM terms WHERE term = "
      "'s2')) WHERE s = (SELECT id FROM terms WHERE term = 's1')",
      {});
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  ASSERT_EQ(*moved, 1u);
  expect_as_latest(memory.store(), {"s1", "s2", "s0"});
}

TEST(HeadRecords, AHeadWithoutItsGrainRowIsNotFound) {
  testing::TempMemory memory;
  fill(memory.store(), 4);
  auto head = latest_stored(memory.store(), "ns-a", "s1", "part");
  ASSERT_TRUE(head.has_value() && head->has_value());
  ASSERT_TRUE(memory.store().db().execute("DELETE FROM grains WHERE hash = ?1", {hash_param((*head)->hash)}));
  auto records = head_records(memory.store(), "ns-a", std::vector<std::string>{"s0", "s1"}, "part");
  ASSERT_FALSE(records.has_value());
  EXPECT_EQ(records.error().to_string(), latest_stored(memory.store(), "ns-a", "s1", "part").error().to_string());
}

TEST(HeadRecords, PostgresGivesTheSameRecords) {
  KELNO_REQUIRE_PG_SERVER();
  const std::string schema = pg::testing::fresh_schema("heads");
  {
    auto store = open_postgres_internal(pg::testing::server_url(), schema, std::nullopt, TelemetryMode::Off);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    const int n = static_cast<int>(kHeadRecordsPerStatement) + 30;
    fill(**store, n);
    expect_as_latest(**store, mixed_subjects(n));
  }
  {
    // A handle that has cached no term looks the subjects up in batches.
    const int n = static_cast<int>(kHeadRecordsPerStatement) + 30;
    auto cold = open_postgres_internal(pg::testing::server_url(), schema, std::nullopt, TelemetryMode::Off);
    ASSERT_TRUE(cold.has_value()) << cold.error().to_string();
    expect_as_latest(**cold, mixed_subjects(n));

    auto batched = open_postgres_internal(pg::testing::server_url(), schema, std::nullopt, TelemetryMode::Off);
    auto single = open_postgres_internal(pg::testing::server_url(), schema, std::nullopt, TelemetryMode::Off);
    ASSERT_TRUE(batched.has_value() && single.has_value());
    std::vector<std::string> terms = mixed_subjects(300);
    terms.insert(terms.begin() + 7, "part");
    auto ids = term_lookups(**batched, terms);
    ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
    ASSERT_EQ(ids->size(), terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
      auto one = (*single)->term_lookup(terms[i]);
      ASSERT_TRUE(one.has_value());
      EXPECT_EQ((*ids)[i], *one) << terms[i];
      // What was found is cached as a single lookup caches it.
      EXPECT_EQ((*batched)->term_ids().find(terms[i]), *one) << terms[i];
    }
    EXPECT_EQ((*ids)[terms.size() - 2], std::nullopt);  // never-seen
  }
  for (const std::string& s : {schema, schema + "_meta"}) {
    pg::testing::run_outside("DROP SCHEMA IF EXISTS " + s + " CASCADE");
  }
}

}  // namespace
}  // namespace kelno::store
