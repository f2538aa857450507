/*
 * Drives the facade's write calls (add, add if novel, batch, supersede) against real memories and
 * checks both the answer and what was stored. A test opens a memory, builds a facade with or
 * without a session namespace, and often binds a restricted principal before writing. Small
 * helpers then read back namespaces, fields and row counts straight from the store, so a refused
 * write is shown to have left nothing behind. Grains that a principal could not write itself are
 * added before it is bound.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_dir.hpp"

#include <filesystem>

#include "cal/facade/kelno_facade.hpp"
#include "store/gate_fixture.hpp"
#include "store/governance/anon_policies.hpp"
#include "store/open.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::cal {
namespace {

using core::AuthzSet;
using core::Grant;
using core::Verb;

using WriteDir = testing_support::MemoryDir;

// The namespace is a JSON value and not a string so that tests can pass one that is not text.
// Leaving it out omits the field, which differs from passing an empty string.
core::Json fact(std::string object, std::optional<core::Json> ns = std::nullopt) {
  core::Json f = {{"subject", "alice"}, {"relation", "likes"}, {"object", std::move(object)}};
  if (ns) f["namespace"] = *ns;
  return f;
}

// Takes a result of any value type. Success reads "ok", so a write that should have been refused
// shows up as a plain text difference.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

// Reads the first column of the first row as an integer. No row, or a value that is not an integer
// such as NULL, gives -1, which no row count can equal.
std::int64_t scalar(const KelnoFacade& facade, std::string_view sql) {
  auto rows = facade.with_store([&](store::Kelno& s) { return s.db().query(sql, {}); });
  EXPECT_TRUE(rows.has_value());
  return rows && !rows->empty() ? rows->front().integer(0).value_or(-1) : -1;
}

// An empty answer normally means that the grain has no namespace field. A failed read returns the
// same, but is recorded as a test failure first.
std::optional<std::string> stored_ns(const KelnoFacade& facade, const core::Hash& hash) {
  auto grain = facade.with_store([&](store::Kelno& s) { return store::get(s, hash); });
  EXPECT_TRUE(grain.has_value());
  if (!grain) return std::nullopt;
  auto ns = grain->get_str("namespace");
  return ns ? std::optional<std::string>(*ns) : std::nullopt;
}

// The final false keeps the principal restricted, so the grants alone decide what it may do.
AuthzSet principal_with(std::string name, std::vector<Grant> grants) {
  return AuthzSet{std::move(name), std::move(grants), false};
}

TEST(FacadeWriteTest, TargetNamespaceIsCheckedAndTheGrainLandsThere) {
  WriteDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  // The grants cover "team" and "other" but not "shared", so a write checked or stored in the
  // wrong place would show.
  facade->bind(principal_with("agent:w", {Grant{{Verb::Write}, {"team", "other"}}}));

  // No text namespace: checked on the session namespace, stored there (not
  // in "shared", which was never checked).
  auto plain = facade->cal_add("fact", fact("tea"));
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_EQ(stored_ns(*facade, *plain), "team");
  // A number is not a usable namespace, so it is treated like a missing one and the session's
  // "team" takes its place.
  auto numeric = facade->cal_add("fact", fact("coffee", core::Json(7)));
  ASSERT_TRUE(numeric.has_value()) << numeric.error().to_string();
  EXPECT_EQ(stored_ns(*facade, *numeric), "team");

  auto named = facade->cal_add("fact", fact("milk", "other"));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(stored_ns(*facade, *named), "other");

  // Taken before the refused writes and compared after them, to show that neither stored a grain.
  const std::int64_t before = scalar(*facade, "SELECT COUNT(*) FROM grains");
  EXPECT_EQ(error_of(facade->cal_add("fact", fact("juice", "shared"))),
            "AUT-E001: authorization denied: principal agent:w lacks write on namespace \"shared\"");
  // An empty string is still text: it is checked as a namespace of that name and not replaced by
  // the session's.
  EXPECT_EQ(error_of(facade->cal_add("fact", fact("juice", ""))),
            "AUT-E001: authorization denied: principal agent:w lacks write on namespace \"\"");
  EXPECT_EQ(scalar(*facade, "SELECT COUNT(*) FROM grains"), before);

  // Even with all three options switched on, a plain fact gives no warnings and nothing extracted.
  auto with_options = facade->cal_add_with_options("fact", fact("water"), AddOptions{true, true, true});
  ASSERT_TRUE(with_options.has_value());
  EXPECT_TRUE(with_options->extraction_warnings.empty());
  EXPECT_EQ(with_options->extracted_count, 0U);
}

TEST(FacadeWriteTest, WithoutSessionNamespaceAnUnnamespacedGrainStaysUnstamped) {
  WriteDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), std::nullopt, std::nullopt);
  // The grant on "shared" is enough for the write below, so that is the namespace checked when
  // neither the grain nor the session names one.
  facade->bind(principal_with("agent:w", {Grant{{Verb::Write}, {"shared"}}}));
  auto hash = facade->cal_add("fact", fact("tea"));
  ASSERT_TRUE(hash.has_value()) << hash.error().to_string();
  EXPECT_EQ(stored_ns(*facade, *hash), std::nullopt) << "no namespace field: read as \"shared\"";
}

TEST(FacadeWriteTest, AMountIsNeverWrittenThroughEvenUnrestricted) {
  WriteDir dir;
  // Opens and closes the archive once, so that the memory exists before it is opened read-only for
  // the mount.
  dir.open("archive.db").reset();
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "shared", std::nullopt);
  facade->mount("archive", dir.open("archive.db", /*read_only=*/true));
  // Establishes that no right is lacking, so the refusals below can only come from the mount.
  ASSERT_TRUE(facade->rights().unrestricted);
  auto old = facade->cal_add("fact", fact("tea"));
  ASSERT_TRUE(old.has_value());

  const std::string refusal =
      "STO-E004: refusing write on a read-only memory: namespace \"archive.notes\" is served by the read-only "
      "mount \"archive\" \u2014 a mount is never written through; write to the mounted memory's own handle";
  EXPECT_EQ(error_of(facade->cal_add("fact", fact("x", "archive.notes"))), refusal);
  EXPECT_EQ(error_of(facade->cal_add_if_novel("fact", fact("x", "archive.notes"))), refusal);
  // The first item could be written on its own, yet the second one refuses the whole batch.
  EXPECT_EQ(error_of(facade->cal_add_batch({{"fact", fact("y")}, {"fact", fact("x", "archive.notes")}})), refusal);
  // The target is an ordinary grain in the main store; it is the new version's namespace that
  // leads into the mount.
  EXPECT_EQ(error_of(facade->cal_supersede(*old, "fact", fact("x", "archive.notes"))), refusal);
  // Only the tea written at the start is left after all four refusals.
  EXPECT_EQ(scalar(*facade, "SELECT COUNT(*) FROM grains"), 1);
}

TEST(FacadeWriteTest, AddIfNovelWritesOnceAndReturnsTheHead) {
  WriteDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  auto first = facade->cal_add_if_novel("fact", fact("tea"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The second half of the pair says whether a grain was written, and the first is the address in
  // either case.
  EXPECT_TRUE(first->second);
  // The log is compared as well as the answer, so a repeat that returned the old address but still
  // recorded an operation would fail.
  const std::int64_t ops = scalar(*facade, "SELECT COUNT(*) FROM oplog");
  auto again = facade->cal_add_if_novel("fact", fact("tea"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->first, first->first);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(scalar(*facade, "SELECT COUNT(*) FROM oplog"), ops);
}

TEST(FacadeWriteTest, BatchIsAllOrNothing) {
  WriteDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  facade->bind(principal_with("agent:w", {Grant{{Verb::Write}, {"team"}}}));

  // The forbidden item stands between two allowed ones, so a batch that wrote as it went would
  // already have stored "a".
  EXPECT_EQ(error_of(facade->cal_add_batch({{"fact", fact("a")}, {"fact", fact("b", "x")}, {"fact", fact("c")}})),
            "AUT-E001: authorization denied: principal agent:w lacks write on namespace \"x\"");
  // Here the rights are in order and the third item fails because its grain type is unknown, again
  // after two good items.
  auto unbuildable = facade->cal_add_batch({{"fact", fact("a")}, {"fact", fact("b")}, {"nonsense", fact("c")}});
  ASSERT_FALSE(unbuildable.has_value());
  EXPECT_EQ(unbuildable.error().kind(), core::ErrorKind::Validation) << unbuildable.error().to_string();
  // One count covers both failed batches, as nothing has been written to this memory yet.
  EXPECT_EQ(scalar(*facade, "SELECT COUNT(*) FROM grains"), 0);

  // An empty batch is a success with an empty list of addresses, not an error.
  auto empty = facade->cal_add_batch({});
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_TRUE(empty->empty());

  auto written = facade->cal_add_batch({{"fact", fact("a")}, {"fact", fact("b")}, {"fact", fact("c")}});
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  ASSERT_EQ(written->size(), 3U);
  const std::vector<std::string> objects = {"a", "b", "c"};
  // Looks each address up to show that position i in the answer belongs to item i of the batch.
  for (std::size_t i = 0; i < 3; ++i) {
    auto grain = facade->with_store([&](store::Kelno& s) { return store::get(s, (*written)[i]); });
    ASSERT_TRUE(grain.has_value());
    EXPECT_EQ(grain->get_str("object"), objects[i]);
    EXPECT_EQ(grain->get_str("namespace"), "team");
  }
}

// A batch large enough that its items are built on several threads reports
// the failure of the earliest item that cannot be built, whichever thread
// met it first, and stores nothing; built whole, it stores the addresses
// one add at a time gives, in item order.
TEST(FacadeWriteTest, ABatchBuiltOnSeveralThreadsReportsItsFirstFailureAndKeepsItemOrder) {
  WriteDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  std::vector<BatchItem> items;
  for (int i = 0; i < 600; ++i) {
    // Each names its namespace and time, so ingress leaves it as it is and
    // its address is the same whenever it is written.
    core::Json f = fact("item " + std::to_string(i), "team");
    // A distinct fixed time per item. Without it the two memories would stamp their own times and
    // the addresses could not be compared.
    f["created_at"] = 1700000000000 + i;
    items.push_back({"fact", std::move(f)});
  }
  std::vector<BatchItem> broken = items;
  // The two broken items fail for different reasons, an unknown type and a missing subject, so the
  // error text reveals which one was reported. Item 410 is the earlier and must win.
  broken[590].grain_type = "nonsense";
  broken[410].fields.erase("subject");
  // Sends the broken item by itself to learn the expected error, so its wording is not repeated
  // here.
  auto first_alone = facade->cal_add_batch({broken[410]});
  ASSERT_FALSE(first_alone.has_value());
  EXPECT_EQ(error_of(facade->cal_add_batch(broken)), error_of(first_alone));
  EXPECT_EQ(scalar(*facade, "SELECT COUNT(*) FROM grains"), 0);

  // A second, separate memory for the one-at-a-time writes, so that neither run meets grains the
  // other has stored.
  WriteDir one_dir;
  auto one_by_one = KelnoFacade::with_session(one_dir.open("m.db"), "team", std::nullopt);
  std::vector<core::Hash> expected;
  for (const BatchItem& item : items) {
    auto added = one_by_one->cal_add(item.grain_type, item.fields);
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    expected.push_back(*added);
  }
  auto written = facade->cal_add_batch(items);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(*written, expected);
}

TEST(FacadeWriteTest, SupersedeWritesAVersionAndRetiresTheTarget) {
  WriteDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  auto old = facade->cal_add("fact", fact("tea"));
  ASSERT_TRUE(old.has_value());
  const std::int64_t ops = scalar(*facade, "SELECT COUNT(*) FROM oplog");

  core::Json fields = fact("coffee");
  // A caller's own value for this field must not survive; the version is linked to the grain it
  // replaces.
  fields["derived_from"] = std::string(64, 'a');
  auto next = facade->cal_supersede(*old, "fact", fields);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  auto version = facade->get(*next);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ((*version)->get_str("derived_from"), old->to_hex()) << "the target's address, whatever was given";
  EXPECT_EQ((*version)->get_str("namespace"), "team");
  // One supersede adds two entries to the log.
  EXPECT_EQ(scalar(*facade, "SELECT COUNT(*) FROM oplog"), ops + 2);
  EXPECT_EQ(scalar(*facade, "SELECT MAX(op) FROM oplog"), 2);

  // The store's answer is a result around an optional, hence two checks: that the read worked, and
  // that a head was found.
  auto latest = facade->with_store([](store::Kelno& s) { return store::latest(s, "team", "alice", "likes"); });
  ASSERT_TRUE(latest.has_value());
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->hash, *next);

  // The old grain can be replaced only once. The chain goes on from its current head, as the last
  // line shows.
  EXPECT_EQ(error_of(facade->cal_supersede(*old, "fact", fact("milk"))),
            "MEM-E002: already superseded: " + old->to_hex());
  EXPECT_TRUE(facade->cal_supersede(*next, "fact", fact("milk")).has_value());
}

TEST(FacadeWriteTest, SupersedeChecksBothNamespacesForARestrictedPrincipal) {
  WriteDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "a", std::nullopt);
  // Both grains are written before the bind, because the principal holds supersede on "a" and no
  // right to write.
  auto in_a = facade->cal_add("fact", fact("tea"));
  auto in_c = facade->cal_add("fact", fact("tea", "c"));
  ASSERT_TRUE(in_a && in_c);
  facade->bind(principal_with("agent:s", {Grant{{Verb::Supersede}, {"a"}}}));

  // Each call breaks one side only. Here the target in "a" is allowed and the new version in "b"
  // is not; in the next the new version fits and the target in "c" does not.
  EXPECT_EQ(error_of(facade->cal_supersede(*in_a, "fact", fact("coffee", "b"))),
            "AUT-E001: authorization denied: principal agent:s lacks supersede on namespace \"b\"");
  EXPECT_EQ(error_of(facade->cal_supersede(*in_c, "fact", fact("coffee", "a"))),
            "AUT-E001: authorization denied: principal agent:s lacks supersede on namespace \"c\"");
  // A well-formed address that was never stored. The answer is "not found" and not a denial.
  const core::Hash unknown = core::Hash::from_hex(std::string(64, 'b')).value();
  EXPECT_EQ(error_of(facade->cal_supersede(unknown, "fact", fact("coffee"))),
            "MEM-E001: grain not found: " + unknown.to_hex());
  // The fields name no namespace, so the version goes to the session's "a" and both checks pass.
  auto ok = facade->cal_supersede(*in_a, "fact", fact("coffee"));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(stored_ns(*facade, *ok), "a");
}

TEST(FacadeWriteTest, SupersedeOnAReadOnlyMemoryFailsAfterTheRightsChecks) {
  WriteDir dir;
  // Holds a valid address until the real one is known, since the target is assigned inside the
  // block below and used after it.
  core::Hash target = core::Hash::from_hex(std::string(64, '0')).value();
  {
    // The block ends the writing handle before the memory is opened again read-only.
    auto writer = KelnoFacade::with_session(dir.open("m.db"), "a", std::nullopt);
    auto added = writer->cal_add("fact", fact("tea"));
    ASSERT_TRUE(added.has_value());
    target = *added;
  }
  auto facade = KelnoFacade::with_session(dir.open("m.db", /*read_only=*/true), "a", std::nullopt);
  // The grant covers the target as well as the new version, so the rights checks pass and the
  // read-only refusal is what comes back.
  facade->bind(principal_with("agent:s", {Grant{{Verb::Supersede}, {"a"}}}));
  EXPECT_EQ(error_of(facade->cal_supersede(target, "fact", fact("coffee"))),
            "STO-E004: refusing write on a read-only memory: cannot supersede a grain \u2014 this memory handle "
            "was opened with read_only: true");
}

// Reads through get_stored, where stored_ns uses get, so the ingress test compares the fields as
// the store holds them.
core::Json stored_fields(const KelnoFacade& facade, const core::Hash& hash) {
  auto grain = facade.with_store([&](store::Kelno& s) { return store::get_stored(s, hash); });
  EXPECT_TRUE(grain.has_value());
  core::Json out = core::Json::object();
  if (grain) {
    for (const auto& [name, value] : grain->fields) out[name] = value;
  }
  return out;
}

TEST(FacadeWriteTest, IngressRewritesIdentitiesAndTextButNotStructure) {
  WriteDir dir;
  // Opened with key material because an ingress policy needs it; the test after this one shows the
  // refusal without it.
  auto facade = KelnoFacade::with_session(dir.open("m.db", store::testing::with_anon_key()), std::nullopt, std::nullopt);
  ASSERT_TRUE(facade->with_store([](store::Kelno& s) {
    return store::set_anon_policy(s, "shared", R"({"mode":"ingress","scope":"memory"})");
  }));
  // The store is asked for the alias, so the test does not depend on how one looks. The two
  // value() calls unwrap the store access first and the alias after it.
  const std::string alias = facade->with_store([](store::Kelno& s) {
    return s.anon().ingress_alias("shared", "alice");
  }).value().value();

  // No "namespace": the write goes to "shared", which anonymizes on the way in.
  core::Json fields = {{"subject", "alice"},
                       {"relation", "alice@example.com"},
                       {"object", "mail alice@example.com"}};
  auto added = facade->cal_add("fact", fields);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  const core::Json stored = stored_fields(*facade, *added);
  // The subject is replaced whole by its alias. The relation stays although it looks like an
  // address, because it is structure. In the object only the address within the text is swapped
  // for a token.
  EXPECT_EQ(stored["subject"], alias);
  EXPECT_EQ(stored["relation"], "alice@example.com");
  EXPECT_THAT(stored["object"].get<std::string>(), ::testing::StartsWith("mail [EMAIL_"));

  // Another namespace is written as given.
  auto other = facade->cal_add("fact", fact("mail alice@example.com", "other"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(stored_fields(*facade, *other)["subject"], "alice");
}

TEST(FacadeWriteTest, AFailingIngressStepWritesNothing) {
  WriteDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  // A policy the handle has no key material for (declared by another handle).
  facade->with_store([](store::Kelno& s) { s.anon().policies["team"].mode = "ingress"; });
  auto refused = facade->cal_add("fact", fact("tea"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("needs an encrypted memory"));
  // The first item goes to "other", which has no policy and could be written alone; the failing
  // second item keeps it out too.
  EXPECT_FALSE(facade->cal_add_batch({{"fact", fact("tea", "other")}, {"fact", fact("tea")}}).has_value());
  EXPECT_TRUE(facade->cal_add("fact", fact("tea", "other")).has_value());
  // The one grain is the single add to "other" just above, so neither failed call left anything.
  EXPECT_EQ(scalar(*facade, "SELECT COUNT(*) FROM grains"), 1);
}

TEST(FacadeWriteTest, AccumulateIsNotAvailable) {
  WriteDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  // The session is writable and unrestricted, so this answer has nothing to do with rights.
  EXPECT_EQ(error_of(facade->cal_accumulate("fact", std::string("x"), {}, core::Json::object())),
            "SYS-E001: internal error: accumulate not available");
}

}  // namespace
}  // namespace kelno::cal
