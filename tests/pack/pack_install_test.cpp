/*
 * Installs small packs into a store and checks which rights, pins and expected hashes let an
 * install through. The fixture opens a facade and writes a default pack; a test then binds rights
 * or rewrites files before calling install. Validation of the same directory supplies the real
 * addresses that pins and plan hashes are compared with.
 */
#include <gtest/gtest.h>

#include "../cal/memory_dir.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "pack/install.hpp"
#include "pack_dir.hpp"

namespace kelno::pack {
namespace {

using testing_support::PackDir;

// Builds a caller holding exactly the given grants; an empty list leaves it with none, which the
// pin test relies on.
core::AuthzSet rights(std::vector<core::Grant> grants) {
  return core::AuthzSet{"agent:t", std::move(grants), false};
}

class PackInstallTest : public ::testing::Test {
 protected:
  // The two tools carry different code: a.json names the pack's own blob, while b.json cites a
  // fixed address of 64 'a' characters. The workflows differ in their step, which gives them
  // different hashes. Tests index the report in this grain order, so moving an entry breaks them.
  void SetUp() override {
    facade_ = cal::KelnoFacade::with_session(memory_.open("m.db"), std::nullopt, std::nullopt);
    const std::string hex(64, 'a');
    dir_.write("pack.json", R"({"pack":"p","namespace":"team","blobs":{"code":"code.bin"},)"
                            R"("queries":{"q":"RECALL facts LIMIT 1"},"grains":["a.json","b.json","w1.json","w2.json"]})");
    dir_.write("code.bin", "code");
    dir_.write("a.json", R"({"type":"tool","tool_name":"a","content":"","executor_uri":"blob:code","created_at":1})");
    dir_.write("b.json", R"({"type":"tool","tool_name":"b","content":"","executor_uri":"cas://sha256:)" + hex +
                             R"(","created_at":1})");
    dir_.write("w1.json", R"({"type":"workflow","steps":["one"],"created_at":1})");
    dir_.write("w2.json", R"({"type":"workflow","steps":["two"],"created_at":1})");
  }

  PackResult<InstallOutcome> install(InstallOptions options) { return install_pack(*facade_, dir_.path(), options); }

  // Members are destroyed in reverse order, so facade_ is released before memory_, from which its
  // store was opened.
  cal::testing_support::MemoryDir memory_;
  std::shared_ptr<cal::KelnoFacade> facade_;
  PackDir dir_;
};

TEST_F(PackInstallTest, PinsAreComparedBeforeAnyRightIsLookedAt) {
  // With no grants bound, an install that got as far as the rights check would fail with AUT-E001.
  // Getting PCK-E005 for the bad pins therefore proves that they are judged first.
  facade_->bind(rights({}));
  InstallOptions options;
  options.executor_pins = {{"a", "xyz"}};
  EXPECT_EQ(install(options).error().code(), "PCK-E005");
  // This hash is the one b.json cites, so the refusal comes from the name "nobody", which matches
  // no tool.
  options.executor_pins = {{"nobody", std::string(64, 'a')}};
  auto none = install(options);
  EXPECT_NE(none.error().to_string().find("its code-carrying tools are [a, b]"), std::string::npos);
  options.executor_pins = {};
  EXPECT_EQ(install(options).error().code(), "AUT-E001");
}

TEST_F(PackInstallTest, ABlobNamedPinCoversEveryToolCarryingThatBlob) {
  auto report = validate_pack(dir_.path());
  ASSERT_TRUE(report);
  const std::string blob = report->blobs[0].address;
  InstallOptions options;
  options.dry_run = true;
  // "code" is the blob's name, not a tool's. Tool a resolves to that blob's address and is marked
  // pinned; tool b carries another address and stays unpinned.
  options.executor_pins = {{"code", blob}};
  auto pinned = install(options);
  ASSERT_TRUE(pinned) << pinned.error().to_string();
  EXPECT_TRUE(pinned->report.executors[0].pinned);
  EXPECT_FALSE(pinned->report.executors[1].pinned);
}

TEST_F(PackInstallTest, ExpectedPlanHashMatchesAnyWorkflow) {
  auto report = validate_pack(dir_.path());
  ASSERT_TRUE(report);
  const std::string w1 = report->grains[2].hash, w2 = report->grains[3].hash;
  InstallOptions options;
  options.dry_run = true;
  // The second workflow's hash is enough, and a prefixed form is accepted here.
  options.expected_hash = "cas://sha256:" + w2;
  EXPECT_TRUE(install(options));
  options.expected_hash = std::string(64, 'f');
  auto refused = install(options);
  auto* m = std::get_if<PackError::HashMismatch>(&refused.error().value());
  ASSERT_NE(m, nullptr);
  // When no workflow matches, the error names the first workflow's file and lists the built hashes
  // joined by a comma.
  EXPECT_EQ(m->file, "w1.json");
  EXPECT_EQ(m->built, w1 + "," + w2);
}

TEST_F(PackInstallTest, RegistryRowsNeedWriteWhenNewAndAdminWhenChanged) {
  facade_->bind(rights({core::Grant{{core::Verb::Write}, {"team", "shared"}}}));
  auto first = install({});
  ASSERT_TRUE(first) << first.error().to_string();
  // Equal rows are not rewritten and need no further right.
  auto again = install({});
  EXPECT_TRUE(again) << again.error().to_string();
  // Dropping grains and blobs leaves the changed query, LIMIT 1 to LIMIT 2, as the one thing to
  // install, so the refusal is about replacing that row.
  dir_.write("pack.json", R"({"pack":"p","namespace":"team","queries":{"q":"RECALL facts LIMIT 2"}})");
  EXPECT_EQ(install({}).error().code(), "AUT-E001");
  facade_->bind(core::AuthzSet::unrestricted_local());
  ASSERT_TRUE(install({}));
  auto row = facade_->with_store([](store::Kelno& s) { return s.meta_get("qry:q"); });
  // The lookup can fail or find nothing, hence two checks here and two dereferences below.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, R"({"body":"RECALL facts LIMIT 2","description":"","params":[],"last_run_at":null,"updated_at":null})");
}

TEST_F(PackInstallTest, BlobsNeedWriteOnThePackNamespace) {
  dir_.write("pack.json", R"({"pack":"p","namespace":"team","blobs":{"code":"code.bin"},"grains":["own.json"]})");
  // The grain's own namespace is "mine", which the caller may write. The blob has no namespace of
  // its own and is charged to the pack's "team", so the install is refused.
  dir_.write("own.json", R"({"type":"fact","subject":"s","relation":"r","object":"o","namespace":"mine"})");
  facade_->bind(rights({core::Grant{{core::Verb::Write}, {"mine"}}}));
  auto refused = install({});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("on namespace \"team\""), std::string::npos) << refused.error().to_string();
}

TEST_F(PackInstallTest, TemplatesMayExtendTheirOwnOrTheMemorysTemplates) {
  ASSERT_TRUE(facade_->define_template("house", "{{content}}", std::nullopt, std::nullopt, {}));
  ASSERT_TRUE(facade_->define_template("derived", "{{content}}!", std::nullopt, "house", {}));
  // Rewrites the whole manifest on each call, changing only the parent of "child"; "a" keeps
  // extending "base".
  auto with_parent = [&](const std::string& parent) {
    auto row = [](const std::string& source, const std::string& of) {
      return R"({"source":")" + source + R"(","description":"","grain_types":[],"parent":")" + of + R"("})";
    };
    dir_.write("pack.json", R"({"pack":"p","namespace":"team","templates":{"a":)" + row("[{{content}}]", "base") +
                                R"(,"base":"{{content}}","child":)" + row("<{{content}}>", parent) + "}}");
    return install({});
  };
  // One pack template extends another listed after it; one extends the memory's.
  auto installed = with_parent("house");
  ASSERT_TRUE(installed) << installed.error().to_string();
  const auto child = facade_->get_template("child");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->parent, "house");
  EXPECT_EQ(facade_->get_template("a")->parent, "base");

  struct Refusal {
    std::string parent, text;
  };
  // "nowhere" does not exist. "derived" does exist but already extends "house", and extending it
  // is refused too.
  for (const Refusal& r : std::vector<Refusal>{{"nowhere", "templates.child: CAL-E"}, {"derived", "templates.child: CAL-E"}}) {
    auto refused = with_parent(r.parent);
    ASSERT_FALSE(refused) << r.parent;
    EXPECT_EQ(refused.error().code(), "PCK-E001");
    EXPECT_NE(refused.error().to_string().find(r.text), std::string::npos) << refused.error().to_string();
  }
}

}  // namespace
}  // namespace kelno::pack
