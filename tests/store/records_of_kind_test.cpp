// Stored records of many addresses read in slices and kept to one kind:
// each address gets what get_stored reads for it, in input order, on both
// backends; other kinds, a skipped namespace and unknown addresses get none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/grain/event.hpp"
#include "core/grain/fact.hpp"
#include "pg_test_server.hpp"
#include "store/open.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/records_of_kind.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

// The three vectors run in parallel: index k describes the same grain in each.
struct Filled {
  std::vector<core::Hash> addresses;  // in write order
  std::vector<core::GrainType> kinds;
  std::vector<std::string> namespaces;
};

// More grains than one statement reads: facts in "ns-a" and "ns-b" with an
// event every third grain.
Filled fill(Kelno& store, int n) {
  std::vector<core::Fact> facts;
  std::vector<core::Event> events;
  // The batch keeps pointers to elements of these vectors. Reserving room for n up front means no
  // later emplace_back moves them and leaves those pointers dangling.
  facts.reserve(static_cast<std::size_t>(n));
  events.reserve(static_cast<std::size_t>(n));
  std::vector<const core::AddableDyn*> batch;
  Filled out;
  for (int i = 0; i < n; ++i) {
    // Namespace and kind follow different cycles, so they mix: out of twelve grains, 1 and 9 are
    // facts in ns-b, 5 is an event there, and the other nine are in ns-a.
    const std::string ns = i % 4 == 1 ? "ns-b" : "ns-a";
    if (i % 3 == 2) {
      core::Event& e = events.emplace_back("said " + std::to_string(i));
      e.common().namespace_ = ns;
      batch.push_back(&e);
      out.kinds.push_back(core::GrainType::Event);
    } else {
      core::Fact& f = facts.emplace_back(testing::fact("s" + std::to_string(i), "is", "v" + std::to_string(i)));
      f.common().namespace_ = ns;
      batch.push_back(&f);
      out.kinds.push_back(core::GrainType::Fact);
    }
    out.namespaces.push_back(ns);
  }
  auto added = add_batch_inner(store, batch);
  EXPECT_TRUE(added.has_value()) << added.error().to_string();
  // Kinds and namespaces were recorded in batch order, so the returned addresses must be in that
  // order for the indexes to match.
  if (added) out.addresses = std::move(*added);
  return out;
}

// Works out from the recorded kinds and namespaces which addresses should yield a record, then
// compares slot by slot. A failed ASSERT leaves only this helper, so the calling test carries on
// with its cleanup.
void expect_kept(Kelno& store, const Filled& filled) {
  // Every address backwards, one repeated and one the memory never saw.
  std::vector<core::Hash> asked(filled.addresses.rbegin(), filled.addresses.rend());
  // Grain 3 is a fact in ns-a, so the repeat must be filled a second time in both Fact cases and
  // stay empty in the Event case.
  asked.push_back(filled.addresses[3]);
  asked.push_back(core::Hash::from_hex(std::string(64, 'e')).value());
  const auto where = [&](const core::Hash& hash) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < filled.addresses.size(); ++k) {
      if (filled.addresses[k] == hash) return k;
    }
    return std::nullopt;
  };
  struct Case {
    core::GrainType kind;
    std::optional<std::string_view> skip;
  };
  // The last case skips a namespace that no grain has, which must drop nothing.
  for (const Case& c : {Case{core::GrainType::Fact, std::nullopt}, Case{core::GrainType::Fact, "ns-b"},
                        Case{core::GrainType::Event, "never-written"}}) {
    auto records = records_of_kind(store, asked, c.kind, c.skip);
    ASSERT_TRUE(records.has_value()) << records.error().to_string();
    // The answer has one slot per asked address, repeats included, and an empty slot where nothing
    // is kept. The checks by index below depend on that.
    ASSERT_EQ(records->size(), asked.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const auto k = where(asked[i]);
      const bool wanted = k && filled.kinds[*k] == c.kind && (!c.skip || filled.namespaces[*k] != *c.skip);
      ASSERT_EQ((*records)[i].has_value(), wanted) << i;
      if (!wanted) continue;
      ++kept;
      EXPECT_EQ((*records)[i]->address, asked[i]);
      auto decoded = decode_stored((*records)[i]->bytes, (*records)[i]->address);
      ASSERT_TRUE(decoded.has_value());
      auto stored = get_stored(store, asked[i]);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(decoded->fields, stored->fields) << i;
    }
    // Guards against a run that passes with hardly any records compared. The smallest case,
    // events, still keeps about a third of the grains, above this quarter.
    EXPECT_GT(kept, kRecordsPerStatement / 4);
  }
}

TEST(RecordsOfKind, EachAddressGetsItsRecordInInputOrder) {
  testing::TempMemory memory;
  // Going past kRecordsPerStatement makes the read need more than one statement, so order is also
  // checked across the boundary between slices.
  const Filled filled = fill(memory.store(), static_cast<int>(kRecordsPerStatement) + 60);
  expect_kept(memory.store(), filled);
  auto nothing = records_of_kind(memory.store(), {}, core::GrainType::Fact, std::nullopt);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
}

TEST(RecordsOfKind, PostgresGivesTheSameRecords) {
  KELNO_REQUIRE_PG_SERVER();
  const std::string schema = pg::testing::fresh_schema("kinds");
  {
    // The inner block ends the store's life before its schemas are dropped below.
    auto store = open_postgres_internal(pg::testing::server_url(), schema, std::nullopt, TelemetryMode::Off);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    const Filled filled = fill(**store, static_cast<int>(kRecordsPerStatement) + 30);
    expect_kept(**store, filled);
  }
  // The store's data sits in two schemas, the named one and its "_meta" companion, so both have to
  // go.
  for (const std::string& s : {schema, schema + "_meta"}) {
    pg::testing::run_outside("DROP SCHEMA IF EXISTS " + s + " CASCADE");
  }
}

}  // namespace
}  // namespace kelno::store
