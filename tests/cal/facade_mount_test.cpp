/*
 * Checks mounting a second memory read-only under an alias, so that its namespaces are reached as
 * "alias.inner" through the primary handle. The fixture puts one fact into each of two memories,
 * both in namespace "notes" but with different objects, so a recall shows which memory answered.
 * The tests cover refused aliases and targets, routing of reads, refusal of writes, and read
 * rights, which are checked against the prefixed name. A memory must be closed before it is
 * mounted, because a file can be open only once per process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_dir.hpp"

#include <filesystem>

#include "cal/facade/kelno_facade.hpp"
#include "store/open.hpp"

namespace kelno::cal {
namespace {

using core::GrainType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MountFixture : public ::testing::Test {
 protected:
  MountFixture() {
    // A second memory holding one fact in "notes", closed before it is mounted.
    {
      auto archive = KelnoFacade::with_session(open(path("archive.db")), std::nullopt, std::nullopt);
      auto added = archive->cal_add("fact", fact("alice", "archived", "notes"));
      EXPECT_TRUE(added.has_value()) << added.error().to_string();
    }
    facade_ = KelnoFacade::with_session(open(path("m.db")), std::nullopt, std::nullopt);
    auto added = facade_->cal_add("fact", fact("alice", "main", "notes"));
    EXPECT_TRUE(added.has_value()) << added.error().to_string();
  }
  ~MountFixture() override { facade_.reset(); }

  std::string path(const std::string& name) const { return dir_.path(name); }

  static std::unique_ptr<store::Kelno> open(const std::string& file) {
    return testing_support::MemoryDir::open_as_declared(file);
  }

  // The relation is fixed and the namespace travels inside the fact, which is how a write can be
  // aimed at a mounted prefix as well as at the primary.
  static core::Json fact(std::string subject, std::string object, std::string ns) {
    return {{"subject", std::move(subject)}, {"relation", "wrote"}, {"object", std::move(object)},
            {"namespace", std::move(ns)}};
  }

  // Folds success into "ok" so that a single string comparison covers both outcomes. own_dsn is
  // the connection string the target is compared with, and is left out where that comparison is
  // not under test.
  std::string mount_error(std::string_view alias, std::string_view target,
                          std::optional<std::string_view> own_dsn = std::nullopt) {
    auto r = facade_->mount_read_only(alias, target, own_dsn);
    return r ? std::string("ok") : r.error().to_string();
  }

  // Recalls the facts of one namespace and returns just their objects. A failed recall is reported
  // and gives an empty list, and a fact without an object shows up as "?" instead of vanishing.
  std::vector<std::string> objects_in(std::string ns) {
    RecallParams p;
    p.namespace_name = std::move(ns);
    p.grain_type = GrainType::Fact;
    auto hits = facade_->recall(p);
    EXPECT_TRUE(hits.has_value()) << hits.error().to_string();
    std::vector<std::string> out;
    for (const SearchHit& h : hits.value_or(std::vector<SearchHit>{})) {
      out.emplace_back(h.grain.get_str("object").value_or("?"));
    }
    return out;
  }

  // Declared ahead of facade_ so that it outlives the facade, whose store has its file in this
  // directory.
  testing_support::MemoryDir dir_;
  std::shared_ptr<KelnoFacade> facade_;
};

using MountTest = MountFixture;

TEST_F(MountTest, AliasMustBeAPlainAsciiName) {
  const std::string tail =
      " is not a name: an alias is [A-Za-z0-9_-]+ and becomes a namespace prefix (\"alias.inner\")";
  struct Case {
    std::string alias;
    std::string quoted;
  };
  // Pairs each alias with its form in the message, where a quote and a NUL are escaped but the
  // accented letter is printed as it is. The last alias needs an explicit length, since a plain
  // literal would end at the NUL and become the valid name "a".
  const Case refused[] = {
      {"", "\"\""},
      {"a.b", "\"a.b\""},
      {"team a", "\"team a\""},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"x\"y", "\"x\\\"y\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
  };
  // None of these attempts may leave archive.db open, or the accepted mount of that same file
  // further down would fail.
  for (const Case& c : refused) {
    EXPECT_EQ(mount_error(c.alias, path("archive.db")), "VAL-E001: validation error: mount alias " + c.quoted + tail)
        << c.quoted;
  }
  // Two refused aliases, "a.b" and the one with the NUL, begin with "a"; neither may end up
  // mounted under that shortened name.
  EXPECT_FALSE(facade_->has_mount("a"));

  // Both accepted forms; the second alias needs a memory of its own, since a
  // file is opened once per process.
  EXPECT_EQ(mount_error("archive_2024", path("archive.db")), "ok");
  { auto other = open(path("other.db")); }
  // The memory was created and closed on the line before, because a read-only mount does not
  // create a missing file.
  EXPECT_EQ(mount_error("team-a", path("other.db")), "ok");
  EXPECT_TRUE(facade_->has_mount("archive_2024"));
  EXPECT_TRUE(facade_->has_mount("team-a"));
}

TEST_F(MountTest, AnAliasIsMountedOnceWhateverTheTarget) {
  ASSERT_EQ(mount_error("archive", path("archive.db")), "ok");
  { auto other = open(path("other.db")); }
  // The target is a different memory that could be mounted, so the alias already in use is the
  // only ground for refusal.
  EXPECT_EQ(mount_error("archive", path("other.db")),
            "VAL-E001: validation error: mount alias \"archive\" is already mounted on this handle");
  // The first mount still serves the alias.
  EXPECT_THAT(objects_in("archive.notes"), ElementsAre("archived"));
}

TEST_F(MountTest, TargetsThatCannotBeOpenedMountNothing) {
  // A failed open must leave neither a registered alias nor a new file behind, so both are checked
  // after the error code.
  const std::string missing = mount_error("gone", path("missing.db"));
  EXPECT_THAT(missing, ::testing::StartsWith("STO-E005"));
  EXPECT_FALSE(facade_->has_mount("gone"));
  EXPECT_FALSE(std::filesystem::exists(path("missing.db"))) << "a read-only open creates nothing";

  // The primary's own file is held by this process already.
  EXPECT_THAT(mount_error("self", path("m.db")), ::testing::StartsWith("STO-E002"));
  EXPECT_FALSE(facade_->has_mount("self"));

  // A PostgreSQL memory on a host that does not answer: the open is tried
  // after the alias checks and fails to connect.
  EXPECT_THAT(mount_error("pg", "postgres://h/db?schema=s"), ::testing::StartsWith("STO-E001: storage error: "));
  // Same unreachable target, but the bad alias is reported instead of a connection failure, which
  // shows the alias check comes first.
  EXPECT_THAT(mount_error("p.g", "postgres://h/db?schema=s"), HasSubstr("is not a name"));
  EXPECT_FALSE(facade_->has_mount("pg"));
}

// The facade here runs on a file, so own_dsn is passed in to play the part of a PostgreSQL handle.
// The comparison happens before any connection is tried, so the unreachable host does not matter
// for the refusal.
TEST_F(MountTest, OwnPostgresMemoryIsRefusedByName) {
  const std::string same =
      "VAL-E001: validation error: mount \"pg\" names the same postgres memory as this handle \u2014 a mount is a "
      "SECOND store; mounting the primary would read every row twice";
  const std::string own = "postgres://h/db?schema=s&provision=true";
  // Neither target repeats provision=true: one omits it, the other sets it to false and puts it
  // first. Both still count as the same memory, so that parameter and the parameter order are
  // ignored.
  EXPECT_EQ(mount_error("pg", "postgres://h/db?schema=s", own), same);
  EXPECT_EQ(mount_error("pg", "postgres://h/db?provision=false&schema=s", own), same);
  // Another schema, another scheme word, or a file handle: no such refusal.
  for (const auto& [target, own_dsn] : std::vector<std::pair<std::string, std::string>>{
           {"postgres://h/db?schema=t", own},
           {"postgresql://h/db?schema=s", own},
           {"postgres://h/db?schema=s", path("m.db")},
       }) {
    // STO-E001 means the target passed the same-memory check and failed only on connecting. Just
    // the start is matched, as the rest depends on the connection failure.
    EXPECT_THAT(mount_error("pg", target, own_dsn), ::testing::StartsWith("STO-E001: storage error: ")) << target;
  }
}

TEST_F(MountTest, ReadsRouteThroughTheMountAndWritesAreRefused) {
  ASSERT_EQ(mount_error("archive", path("archive.db")), "ok");
  // The alias is taken off for the lookup: "archive.notes" reads "notes" in the mounted memory.
  // Plain "notes" stays with the primary, and neither result contains the other's fact.
  EXPECT_THAT(objects_in("archive.notes"), ElementsAre("archived"));
  EXPECT_THAT(objects_in("notes"), ElementsAre("main"));

  // The namespace inside the fact selects the mount, so the write is refused instead of landing in
  // the primary under a dotted name.
  auto write = facade_->cal_add("fact", fact("bob", "new", "archive.notes"));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().to_string(),
            "STO-E004: refusing write on a read-only memory: namespace \"archive.notes\" is served by the read-only "
            "mount \"archive\" \u2014 a mount is never written through; write to the mounted memory's own handle");
  EXPECT_THAT(objects_in("archive.notes"), ElementsAre("archived"));
}

TEST_F(MountTest, ReadRightsNameTheMountedNamespaceAsWritten) {
  ASSERT_EQ(mount_error("archive", path("archive.db")), "ok");
  // Returns "ok" or the error text, unlike objects_in, which would count a denied recall as a test
  // failure.
  auto recall_in = [&](std::string ns) {
    RecallParams p;
    p.namespace_name = std::move(ns);
    p.grain_type = GrainType::Fact;
    auto r = facade_->recall(p);
    return r ? std::string("ok") : r.error().to_string();
  };
  using core::Grant;
  using core::Verb;
  // A grant on this memory's "notes" does not open the mount's "notes".
  facade_->bind(core::AuthzSet{"agent:r", {Grant{{Verb::Read}, {"notes"}}}, false});
  EXPECT_EQ(recall_in("notes"), "ok");
  EXPECT_EQ(recall_in("archive.notes"),
            "AUT-E001: authorization denied: principal agent:r lacks read on namespace \"archive.notes\"");

  // Each bind replaces the previous rights. With only "archive.notes" granted the situation is
  // reversed, and the primary's own "notes" is now denied.
  facade_->bind(core::AuthzSet{"agent:r", {Grant{{Verb::Read}, {"archive.notes"}}}, false});
  EXPECT_EQ(recall_in("archive.notes"), "ok");
  EXPECT_THAT(recall_in("notes"), ::testing::StartsWith("AUT-E001"));
  // A prefix scope inside the mount checks each covered namespace with the alias.
  EXPECT_EQ(recall_in("archive.notes.*"), "ok");
  facade_->bind(core::AuthzSet{"agent:r", {Grant{{Verb::Read}, {"notes"}}}, false});
  // The mount holds "notes", which is checked as "archive.notes", and a grant on plain "notes"
  // does not match it. For a prefix the message speaks of part of the scope and does not name the
  // uncovered namespace.
  EXPECT_EQ(recall_in("archive.notes.*"),
            "AUT-E001: authorization denied: principal agent:r lacks read on part of scope \"archive.notes.*\" \u2014 "
            "the prefix covers a namespace outside this session's grants");
}

TEST_F(MountTest, DeclarationConflictsExplainTheMount) {
  // A memory declaring text indexing off cannot be opened read-only with
  // the default options a mount uses.
  {
    // The block closes the memory before it is mounted. Otherwise the mount would fail because the
    // file is already held, not because of the declaration.
    store::KelnoOptions options;
    options.index_text = false;
    auto opened = store::open_internal(path("plain.db"), std::move(options), store::TelemetryMode::Off);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  }
  const std::string refused = mount_error("plain", path("plain.db"));
  // The start carries the store's own refusal and the end the advice added for mounts; the text
  // between them is left unchecked.
  EXPECT_THAT(refused, ::testing::StartsWith("STO-E004: refusing write on a read-only memory: "));
  EXPECT_THAT(refused, ::testing::EndsWith(
                           " \u2014 a mount is opened read-only, and a read-only open cannot re-stamp a "
                           "declaration. Open this memory read-write once with the settings it should declare, "
                           "then mount it"));
  EXPECT_FALSE(facade_->has_mount("plain"));
}

}  // namespace
}  // namespace kelno::cal
