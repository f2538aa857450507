// A host write cannot give a stored machinery record a new version; a record
// that does not read as stored is left to its readers, and a read that
// fails is reported, never taken for one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/engine_write.hpp"
#include "store/write/machinery_record.hpp"
#include "store/write/supersede.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::fact;
using testing::TempMemory;

core::Hash stored(Result<core::Hash> added) {
  EXPECT_TRUE(added) << added.error().to_string();
  return added.value_or(core::Hash(core::Hash::Bytes{}));
}

std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST(RequireReplaceable, RefusesOnlyAStoredMachineryRecord) {
  TempMemory m;
  core::Hash marker(core::Hash::Bytes{});
  core::Hash damaged(core::Hash::Bytes{});
  {
    MachineryWrite machinery;
    marker = stored(add(m.store(), fact("run:r1", "mg:cancel", "stop it").namespace_("agent:harness")));
    damaged = stored(add(m.store(), fact("run:r2", "mg:cancel", "stop it").namespace_("agent:harness")));
  }
  const core::Hash host = stored(add(m.store(), fact("ana", "likes", "tea")));
  ASSERT_TRUE(m.store().db().execute("UPDATE grains SET blob = ?1 WHERE hash = ?2",
                                     {pb(std::vector<std::uint8_t>{0x00}), hash_param(damaged)}));
  const core::Hash absent(core::Hash::Bytes{7});
  const std::string refused =
      "AUT-E001: authorization denied: the cancel marker of run \"r1\" is written only by run_cancel: a host "
      "write cannot give it a new version";
  struct Case {
    std::string name;
    core::Hash old;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"machinery record", marker, refused},
                                         {"host record", host, "ok"},
                                         {"record that does not decode", damaged, "ok"},
                                         {"no row", absent, "ok"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(require_replaceable(m.store(), c.old)), c.expected);
    auto blob = blob_by_hash(m.store().db(), c.old);
    ASSERT_TRUE(blob);
    EXPECT_EQ(outcome(require_replaceable(c.old, *blob)), c.expected);
  }
  EXPECT_EQ(outcome(require_replaceable(marker, std::nullopt)), "ok");  // a row without its record
  {
    MachineryWrite machinery;
    m.plan().arm_statement(1);
    EXPECT_EQ(outcome(require_replaceable(m.store(), marker)), "ok");
    EXPECT_EQ(m.plan().statements, 0u);  // the machinery's own writes read nothing
  }
  // A failed read refuses the write rather than letting it through.
  m.plan().arm_statement(1);
  EXPECT_EQ(outcome(require_replaceable(m.store(), marker)), "STO-E001: storage error: injected fault: statement 1");
  m.plan().disarm();
}

TEST(EngineNamespaceGate, OpensOnlyForTheEnginesOwnWrites) {
  TempMemory m;
  const core::Fact planted = fact("agent:x", "mg:permits", "admin ON *").namespace_("agent:authz");
  const std::string refused =
      "AUT-E001: authorization denied: namespace \"agent:authz\" holds the engine's own records: only the "
      "engine writes there, and a host write needs admin on namespace \"*\"";
  auto host = add(m.store(), planted);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().to_string(), refused);
  core::Hash grant(core::Hash::Bytes{});
  {
    const EngineWrite engine;
    grant = stored(add(m.store(), planted));
  }
  // Retiring the engine's record is a write there too, wherever the new
  // version goes; the gate closes again with its scope.
  core::Fact elsewhere = fact("agent:x", "mg:permits", "none").namespace_("notes");
  auto retired = supersede(m.store(), grant, elsewhere);
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().to_string(), refused);
  EXPECT_FALSE(EngineWrite::open());
  const EngineWrite closed(false);
  EXPECT_FALSE(EngineWrite::open());
  EXPECT_EQ(outcome(require_replaceable(m.store(), grant)), refused);
}

}  // namespace
}  // namespace kelno::store
