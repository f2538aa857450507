/*
 * Covers how the loop's state and records lie in the store as grains, and how they are refused,
 * limited and taken back. The state is a chain of facts, each superseding the last. A substrate
 * remembers the version it last loaded or stored and writes on top of that one, so load_state
 * comes before store_state and a writer with an outdated version is turned away. Several
 * substrates over one facade_ play the separate users of one memory. Rights bound to facade_ also
 * govern substrates that already exist.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/recall/grain_lookup.hpp"
#include "store/recall/change_feed.hpp"
#include "substrate_fixture.hpp"

namespace kelno::loop_adapter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::open_facade;
using testing_support::rights;
using testing_support::SubstrateTest;

class StateTest : public SubstrateTest {
 protected:
  // Gives the operation code of each change in the feed from its start, at most 1000 of them, so a
  // test can see what a write did and not just its end state.
  std::vector<std::int64_t> op_codes() {
    auto ops = facade_->with_store(
        [](store::Kelno& s) { return store::changes_since_inner(s, 0, std::span<const std::string>(), 1000); });
    std::vector<std::int64_t> out;
    for (const auto& op : *ops) out.push_back(op.op);
    return out;
  }
};

TEST_F(StateTest, ChainOfVersions) {
  BorrowedSubstrate sub(*facade_);
  auto first = sub.load_state();
  ASSERT_TRUE(first.has_value());
  // With nothing stored, the load succeeds with null; it is not an error.
  EXPECT_TRUE(first->is_null());

  ASSERT_TRUE(sub.store_state(core::Json{{"b", 1}, {"a", 2}}).has_value());
  EXPECT_THAT(op_codes(), ElementsAre(1));
  // No load is needed in between, because the substrate carries on from the version it has just
  // written.
  ASSERT_TRUE(sub.store_state(core::Json{{"a", 3}}).has_value());
  // The first store adds one entry, the second adds two: another 1 for the new version and a 2
  // that comes with superseding the old one.
  EXPECT_THAT(op_codes(), ElementsAre(1, 1, 2));

  auto head = facade_->with_store(
      [](store::Kelno& s) { return store::latest_stored(s, "kelno-loop", "__loop_state__", "state"); });
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->get_str("object"), std::optional<std::string_view>("{\"a\":3}"));
  // The chain is linked both ways: the new version names the old one in derived_from, and the old
  // one names its successor in superseded_by.
  auto parent = (*head)->get_str("derived_from");
  ASSERT_TRUE(parent.has_value());
  auto old = sub.grain(*parent);
  ASSERT_TRUE(old.has_value() && old->has_value());
  // The state is kept as text with sorted keys, so "a" comes first although "b" was given first.
  EXPECT_EQ((*old)->fields.at("object"), "{\"a\":2,\"b\":1}");
  EXPECT_EQ((*old)->superseded_by, (*head)->hash.to_hex());

  // A new substrate remembers nothing from the earlier calls, so this value can only have come
  // from the store.
  BorrowedSubstrate fresh(*facade_);
  EXPECT_EQ(*fresh.load_state(), (core::Json{{"a", 3}}));
}

TEST_F(StateTest, AStateWrittenInBetweenIsRefusedNotLost) {
  BorrowedSubstrate pass(*facade_);
  BorrowedSubstrate review(*facade_);
  // Both load before either writes, so each holds the view that there is no state yet.
  ASSERT_TRUE(pass.load_state().has_value());
  ASSERT_TRUE(review.load_state().has_value());
  ASSERT_TRUE(review.store_state(core::Json{{"by", "review"}}).has_value());
  // Nothing existed when the pass read; something does now.
  auto refused = pass.store_state(core::Json{{"by", "pass"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("LOP-E001 substrate call failed: MEM-E002: already superseded: "));

  ASSERT_TRUE(pass.load_state().has_value());
  // Taken at once, before the review writes again, because the expected error names the version
  // the pass had read and not the newer head.
  const auto read_hash = [&] {
    return facade_->with_store([](store::Kelno& s) {
      return store::latest_stored(s, "kelno-loop", "__loop_state__", "state");
    })->value().hash.to_hex();
  }();
  ASSERT_TRUE(review.load_state().has_value());
  ASSERT_TRUE(review.store_state(core::Json{{"by", "review 2"}}).has_value());
  refused = pass.store_state(core::Json{{"by", "pass"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "LOP-E001 substrate call failed: MEM-E002: already superseded: " + read_hash);
  // The refused write left no trace, and the state is still the one the review stored last.
  EXPECT_EQ(*BorrowedSubstrate(*facade_).load_state(), (core::Json{{"by", "review 2"}}));
}

TEST_F(StateTest, UndecodableStateAndNonTextObject) {
  // Plants broken text under the namespace, subject and relation where the state is kept.
  fact("kelno-loop", "__loop_state__", "state", "not json");
  BorrowedSubstrate sub(*facade_);
  auto bad = sub.load_state();
  // Text that cannot be decoded is an error and not null, since null is how load_state says that
  // no state exists.
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().to_string(), ::testing::StartsWith("LOP-E001 substrate call failed: decode loop state: "));
}

TEST(StateReadOnlyTest, LoadsButRefusesToWrite) {
  testing_support::TempDir dir;
  // The test manages its own file because it opens the same memory several times, in both modes. A
  // first writable open creates it and closes again before the read-only one.
  const std::string file = dir.path("m.db");
  { auto writable = open_facade(file); }
  auto ro = open_facade(file, /*read_only=*/true);
  BorrowedSubstrate sub(*ro);
  ASSERT_TRUE(sub.load_state().has_value());
  // No state exists yet, so the refused operation is adding a grain. Once a state has been stored,
  // further down, the same call would supersede one and the message says so.
  auto refused = sub.store_state(core::Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "LOP-E001 substrate call failed: STO-E004: refusing write on a read-only memory: cannot add a grain — "
            "this memory handle was opened with read_only: true");

  // Closes the read-only handle before the file is opened for writing. The substrate above borrows
  // that handle and must not be used from here on.
  ro.reset();
  {
    auto writable = open_facade(file);
    BorrowedSubstrate w(*writable);
    ASSERT_TRUE(w.load_state().has_value());
    ASSERT_TRUE(w.store_state(core::Json::object()).has_value());
  }
  ro = open_facade(file, true);
  BorrowedSubstrate again(*ro);
  ASSERT_TRUE(again.load_state().has_value());
  refused = again.store_state(core::Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("cannot supersede a grain"));
}

class WritesTest : public SubstrateTest {};

TEST_F(WritesTest, RecordFacts) {
  BorrowedSubstrate sub(*facade_);
  loop::GrainSpec rec("recommendation", "kelno-loop");
  rec.set("created_at_ms", 10).set("summary", "x");
  auto a = sub.put_grain(rec);
  // Putting the same spec twice is no error: the second call gives back the first address.
  auto b = sub.put_grain(rec);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, *b);
  auto stored = facade_->with_store([&](store::Kelno& s) { return store::get(s, *core::Hash::from_hex(*a)); });
  EXPECT_EQ(stored->get_str("relation"), std::optional<std::string_view>("loop_recommendation"));
  // The fields of a recommendation are packed into the object as JSON with sorted keys, and its
  // created_at_ms also becomes the grain's created_at.
  EXPECT_EQ(stored->get_str("object"), std::optional<std::string_view>("{\"created_at_ms\":10,\"summary\":\"x\"}"));
  EXPECT_EQ(stored->get_str("subject")->size(), 17u);
  EXPECT_EQ(stored->get_str("namespace"), std::optional<std::string_view>("kelno-loop"));
  EXPECT_EQ(stored->get_i64("created_at"), 10);

  // Several at once: the addresses one write gives are those of one by one,
  // a spec repeated in the batch or already stored included.
  loop::GrainSpec other("recommendation", "kelno-loop");
  other.set("created_at_ms", 11).set("summary", "y");
  // Holds one spec twice, with an already stored one between. There must be one address per spec
  // in the given order, so the repeated one appears at both ends of the result.
  const std::vector<loop::GrainSpec> batch = {other, rec, other};
  auto together = sub.put_grains(batch);
  ASSERT_TRUE(together.has_value()) << together.error().to_string();
  auto single = sub.put_grain(other);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*together, (std::vector<std::string>{*single, *a, *single}));

  struct Case {
    loop::GrainSpec spec;
    std::string relation;
  };
  // A fact keeps its own relation and extra fields when subject, relation and object are all text.
  // The third row has the number 5 as its object and is filed as "loop_audit", like the
  // observation and the event.
  std::vector<Case> cases = {
      {loop::GrainSpec("observation", "kelno-loop").with_field("at_ms", 1), "loop_audit"},
      {loop::GrainSpec("event", "kelno-loop").with_field("at_ms", 1), "loop_audit"},
      {loop::GrainSpec("fact", "kelno-loop").with_field("subject", "s").with_field("relation", "r").with_field("object", 5),
       "loop_audit"},
      {loop::GrainSpec("fact", "kelno-loop")
           .with_field("subject", "s")
           .with_field("relation", "r")
           .with_field("object", "o")
           .with_field("note", "kept"),
       "r"},
  };
  for (const auto& c : cases) {
    auto h = sub.put_grain(c.spec);
    ASSERT_TRUE(h.has_value());
    auto g = facade_->with_store([&](store::Kelno& s) { return store::get(s, *core::Hash::from_hex(*h)); });
    EXPECT_EQ(g->get_str("relation"), std::optional<std::string_view>(c.relation)) << c.spec.grain_type;
    if (c.relation == "r") {
      EXPECT_EQ(g->get_str("note"), std::optional<std::string_view>("kept"));
    }
  }
}

TEST_F(WritesTest, BlobCapAndRights) {
  BorrowedSubstrate sub(*facade_);
  // Exactly at the cap a blob is accepted. One byte more, 4194304 + 1 = 4194305, is refused.
  std::vector<std::uint8_t> at_cap(kBlobCap, 'x');
  auto ok = sub.put_blob_op(at_cap);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_THAT(*ok, ::testing::StartsWith("cas://sha256:"));
  at_cap.push_back('y');
  auto over = sub.put_blob_op(at_cap);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "LOP-E001 substrate call failed: blob is 4194305 bytes (loop cap 4194304)");

  facade_->bind(rights("bob", {core::Grant{{core::Verb::Write}, {"team"}}}));
  // The blob is still one byte over the cap, yet the error is about rights, so those are checked
  // before the size.
  auto refused = sub.put_blob_op(at_cap);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "LOP-E001 substrate call failed: AUT-E001: authorization denied: principal bob lacks write on namespace "
            "\"kelno-loop\"");
}

TEST_F(WritesTest, RetractForgetsUnderTheCallersRights) {
  const auto made = fact("team", "a", "is", "1");
  BorrowedSubstrate sub(*facade_);
  // One digit short of the 64 a hash has, so the text is refused as malformed before any grain is
  // looked for.
  auto short_hash = sub.retract_op(std::string(63, 'a'), "rollback of x");
  ASSERT_FALSE(short_hash.has_value());
  EXPECT_THAT(short_hash.error().to_string(), HasSubstr("FMT-E001"));

  // Read and write on the grain's namespace are not enough, as retracting needs delete there.
  facade_->bind(rights("bob", {core::Grant{{core::Verb::Read, core::Verb::Write}, {"team"}}}));
  auto refused = sub.retract_op(made, "rollback of x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("lacks delete on namespace \"team\""));

  facade_->bind(core::AuthzSet::unrestricted_local());
  ASSERT_TRUE(sub.retract_op(made, "rollback of x").has_value());
  // Reading a retracted grain succeeds with nothing in it, which is distinct from a failed read.
  EXPECT_EQ(*sub.grain(made), std::nullopt);
}

TEST_F(WritesTest, RetractOfASupersedingGrainRestoresItsPredecessor) {
  const auto v1 = fact("team", "a", "is", "1");
  const auto v2 = supersede(v1, "team", "a", "is", "2");
  BorrowedSubstrate sub(*facade_);
  ASSERT_TRUE(sub.retract_op(v2, "rollback of x").has_value());
  auto head = facade_->with_store([](store::Kelno& s) { return store::latest(s, "team", "a", "is"); });
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->get_str("object"), std::optional<std::string_view>("1"));
  // The old value returns in a new grain: v1 itself does not become the head again, so code must
  // not expect its hash there.
  EXPECT_NE((*head)->hash.to_hex(), v1);

  // Once superseded since, the later version stands.
  const auto w1 = fact("team", "b", "is", "1");
  const auto w2 = supersede(w1, "team", "b", "is", "2");
  const auto w3 = supersede(w2, "team", "b", "is", "3");
  // Here w2 sits in the middle of the chain. Restoring "1" would override the later "3", so the
  // head must remain w3 with its hash unchanged.
  ASSERT_TRUE(sub.retract_op(w2, "rollback of x").has_value());
  auto b = facade_->with_store([](store::Kelno& s) { return store::latest(s, "team", "b", "is"); });
  EXPECT_EQ((*b)->hash.to_hex(), w3);
}

}  // namespace
}  // namespace kelno::loop_adapter
