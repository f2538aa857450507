// The notes ASSEMBLE leaves through the facade: budget counters in the
// telemetry sidecar, and a manifest grain linked to every included grain,
// written only for a caller that may write the harness namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/grant.hpp"
#include "memory_dir.hpp"
#include "store/open.hpp"
#include "store/recall/listing.hpp"

namespace kelno::cal {
namespace {

// Reads the harness namespace straight from the store. A failed listing marks the test as failed
// and yields an empty list, so callers can still examine the result without dereferencing an
// error.
std::vector<core::DeserializedGrain> harness(const KelnoFacade& facade) {
  auto grains = facade.with_store([](store::Kelno& s) {
    return store::list_grains(s, {"agent:harness"}, store::Listing{std::nullopt, std::nullopt, false, false, 100});
  });
  EXPECT_TRUE(grains.has_value());
  return grains ? *grains : std::vector<core::DeserializedGrain>{};
}

AssemblyManifest notes_manifest() {
  // Filled by position: query digest, included, rendered digest, dropped, budget, sources. The
  // included list repeats its first hash on purpose, to show whether links are merged.
  return AssemblyManifest{"q" + std::string(63, '0'), {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'a')},
                          "r" + std::string(63, '0'), {std::string(64, 'c')}, core::Json{{"tokens", 10}},
                          core::Json::object()};
}

TEST(AssemblyNotes, ManifestGrainLinksEveryIncludedGrain) {
  // Declared before the facade and therefore destroyed after it, so the directory object outlives
  // the open database.
  testing_support::MemoryDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "shared", std::nullopt);
  facade->note_assembly_manifest(notes_manifest());
  const auto grains = harness(*facade);
  ASSERT_EQ(grains.size(), 1U);
  const auto& g = grains.front();
  EXPECT_EQ(g.get_str("observer_id"), "kelno:assemble");
  EXPECT_EQ(g.get_str("object"), "assembly_manifest");
  // The manifest grain's subject is the digest of the rendered text, which ties the record to the
  // output it describes.
  EXPECT_EQ(g.get_str("subject"), notes_manifest().rendered_sha256);
  ASSERT_NE(g.find("manifest"), nullptr);
  EXPECT_EQ((*g.find("manifest"))["dropped_hashes"], core::Json::array({std::string(64, 'c')}));
  const nlohmann::json* related = g.find("related_to");
  ASSERT_NE(related, nullptr);
  ASSERT_EQ(related->size(), 3U) << "a grain included twice is two edges";
  // Links follow the order of the included list, a, b, a, so index 2 is the repeated first hash.
  EXPECT_EQ((*related)[2]["hash"], std::string(64, 'a'));
  EXPECT_EQ((*related)[2]["relation_type"], "mg:assembly_input");
}

TEST(AssemblyNotes, ManifestNeedsWriteOnTheHarness) {
  testing_support::MemoryDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "shared", std::nullopt);
  // Neither right is enough: reading everywhere gives no write, and a write grant on the agent
  // wildcard does not reach the harness namespace, which has to be named as in the grant further
  // down. The refused note is silent; the call reports nothing.
  for (std::string_view object : {"read ON *", "write ON agent:*"}) {
    core::AuthzSet rights{"agent:x", {}, false};
    rights.grants.push_back(*core::Grant::from_object_string(object));
    facade->bind(rights);
    facade->note_assembly_manifest(notes_manifest());
    EXPECT_TRUE(harness(*facade).empty()) << object;
  }
  core::AuthzSet writer{"agent:w", {}, false};
  writer.grants.push_back(*core::Grant::from_object_string("write ON agent:harness"));
  facade->bind(writer);
  facade->note_assembly_manifest(notes_manifest());
  facade->bind(core::AuthzSet::unrestricted_local());
  // Listed with unrestricted rights, exactly one manifest exists, which also proves that the two
  // earlier attempts left nothing behind.
  EXPECT_EQ(harness(*facade).size(), 1U);
}

TEST(AssemblyNotes, BudgetCountersLiveInTheTelemetrySidecar) {
  testing_support::MemoryDir dir;
  auto opened = store::open_internal(dir.path("t.db"), store::KelnoOptions{}, store::TelemetryMode::Aggregate);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto facade = KelnoFacade::with_session(std::move(*opened), "shared", std::nullopt);
  for (bool overflowed : {false, true, false}) facade->note_assembly_budget(overflowed);
  auto stats = facade->with_store([](store::Kelno& s) { return s.telemetry_budget_stats(); });
  ASSERT_TRUE(stats.has_value());
  // The pair is assemblies noted, then overflows: three notes with one true give 3 and 1.
  EXPECT_EQ(*stats, (std::pair<std::int64_t, std::int64_t>{3, 1}));

  // A store opened without asking for telemetry accepts the note and counts nothing, so an
  // overflow still reads as 0 and 0.
  auto off = KelnoFacade::with_session(dir.open("off.db"), "shared", std::nullopt);
  off->note_assembly_budget(true);
  EXPECT_EQ(*off->with_store([](store::Kelno& s) { return s.telemetry_budget_stats(); }),
            (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

}  // namespace
}  // namespace kelno::cal
