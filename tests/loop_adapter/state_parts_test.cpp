// The loop state kept in a state fact and per-recommendation part facts:
// what is stored, what a focused read sees, what a write changes, and a
// state in the form stored before parts existed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "loop/engine/engine.hpp"
#include "loop_adapter/state_parts.hpp"
#include "store/recall/change_feed.hpp"
#include "store/recall/grain_lookup.hpp"
#include "substrate_fixture.hpp"

namespace kelno::loop_adapter {
namespace {

using ::testing::ElementsAre;
using testing_support::SubstrateTest;

std::string hex_key(int i) {
  std::string out(64, '0');
  static constexpr char kHex[] = "0123456789abcdef";
  for (int pos = 63; i > 0; --pos, i /= 16) out[static_cast<std::size_t>(pos)] = kHex[i % 16];
  return out;
}

// A state as a pass leaves it: an entry in every per-recommendation map
// for each of `n` recommendations, besides what is kept once.
core::Json state_with(int n) {
  core::Json state = {{"schema_version", 1}, {"config", core::Json::object()}, {"state", {{"last_run_ms", 5}}},
                      {"cooldowns", {{"dedup-a", 99}}}, {"cooldown_strikes", {{"dedup-a", 1}}}};
  for (int i = 0; i < n; ++i) {
    const std::string key = hex_key(i);
    state["status_index"][key] = i % 2 ? "approved" : "pending";
    state["audit_heads"][key] = hex_key(i + 1000000);
    state["creators"][key] = "engine:loop.test/1";
    if (i % 3 == 0) state["co_creators"][key] = "agent:runner";
  }
  state["applied"] = core::Json::object();
  if (n > 0) {
    state["applied"][hex_key(0)] = {{"applied_at_ms", 7}, {"created_hashes", core::Json::array()},
                                    {"rollbackable", true}, {"target_ref", "grain:x"}};
  }
  state["outcomes"] = core::Json::object();
  state["measured"] = core::Json::object();
  return state;
}

class StatePartsTest : public SubstrateTest {
 protected:
  std::optional<core::DeserializedGrain> latest(const std::string& subject, const std::string& relation) {
    return facade_
        ->with_store([&](store::Kelno& s) { return store::latest_stored(s, "kelno-loop", subject, relation); })
        .value();
  }
  core::Json stored_head() { return *core::parse_json(*latest("__loop_state__", "state")->get_str("object")); }
  std::vector<std::int64_t> op_codes() {
    auto ops = facade_->with_store(
        [](store::Kelno& s) { return store::changes_since_inner(s, 0, std::span<const std::string>(), 100000); });
    std::vector<std::int64_t> out;
    for (const auto& op : *ops) out.push_back(op.op);
    return out;
  }
};

TEST_F(StatePartsTest, EntriesLiveInPartsAndReadBackWhole) {
  const core::Json state = state_with(40);
  BorrowedSubstrate sub(*facade_);
  ASSERT_TRUE(sub.load_state().has_value());
  ASSERT_TRUE(sub.store_state(state).has_value());

  // The state fact keeps what is kept once, and which parts there are.
  const core::Json head = stored_head();
  for (const char* map : {"status_index", "audit_heads", "creators", "co_creators", "applied"}) {
    EXPECT_FALSE(head.contains(map)) << map;
  }
  EXPECT_EQ(head.at("cooldowns"), state.at("cooldowns"));
  auto parts = read_part_set(head);
  ASSERT_TRUE(parts.has_value());
  std::set<PartId> expected;
  for (int i = 0; i < 40; ++i) expected.insert(part_of(hex_key(i)));
  EXPECT_EQ(*parts, expected);
  const auto part = latest(part_subject(part_of(hex_key(3))), std::string(kPartRelation));
  ASSERT_TRUE(part.has_value());
  const core::Json entries = *core::parse_json(*part->get_str("object"));
  EXPECT_EQ(entries.at(hex_key(3)),
            (core::Json{{"audit_heads", hex_key(1000003)}, {"co_creators", "agent:runner"},
                        {"creators", "engine:loop.test/1"}, {"status_index", "approved"}}));

  EXPECT_EQ(*BorrowedSubstrate(*facade_).load_state(), state);
  auto persisted = loop::LoopPersisted::from_value(*BorrowedSubstrate(*facade_).load_state());
  ASSERT_TRUE(persisted.has_value());
  EXPECT_EQ(persisted->status_index.size(), 40u);
  EXPECT_EQ(persisted->co_creators.size(), 14u);
}

TEST_F(StatePartsTest, AFocusedWriteChangesOnePartAndKeepsTheRest) {
  core::Json state = state_with(40);
  ASSERT_TRUE(BorrowedSubstrate(*facade_).store_state(state).has_value());
  const std::size_t ops_before = op_codes().size();

  const std::string key = hex_key(6);
  BorrowedSubstrate review(*facade_);
  auto focused = review.load_state_for(key);
  ASSERT_TRUE(focused.has_value());
  EXPECT_EQ(focused->at("status_index").at(key), "pending");
  EXPECT_EQ(focused->at("cooldowns"), state.at("cooldowns"));
  // Only the part that keeps the key was read.
  for (const auto& [other, _] : focused->at("status_index").items()) EXPECT_EQ(part_of(other), part_of(key));

  core::Json changed = *focused;
  changed["status_index"][key] = "rejected";
  changed["audit_heads"][key] = hex_key(77);
  changed["cooldown_strikes"]["dedup-a"] = 2;
  ASSERT_TRUE(review.store_state(changed).has_value());
  // The state and the one part: two new grains, two supersedes.
  auto ops = op_codes();
  EXPECT_THAT(std::vector<std::int64_t>(ops.begin() + static_cast<std::ptrdiff_t>(ops_before), ops.end()),
              ElementsAre(1, 1, 2, 2));

  state["status_index"][key] = "rejected";
  state["audit_heads"][key] = hex_key(77);
  state["cooldown_strikes"]["dedup-a"] = 2;
  EXPECT_EQ(*BorrowedSubstrate(*facade_).load_state(), state);

  // Storing what was read, unchanged, writes the state fact alone.
  BorrowedSubstrate again(*facade_);
  auto whole = again.load_state();
  ASSERT_TRUE(whole.has_value());
  const std::size_t before = op_codes().size();
  ASSERT_TRUE(again.store_state(*whole).has_value());
  EXPECT_EQ(op_codes().size(), before + 2);
}

TEST_F(StatePartsTest, AStateWrittenInBetweenIsRefusedWithItsParts) {
  ASSERT_TRUE(BorrowedSubstrate(*facade_).store_state(state_with(10)).has_value());
  BorrowedSubstrate pass(*facade_);
  BorrowedSubstrate review(*facade_);
  auto a = pass.load_state();
  auto b = review.load_state_for(hex_key(1));
  ASSERT_TRUE(a.has_value() && b.has_value());
  (*b)["status_index"][hex_key(1)] = "rejected";
  ASSERT_TRUE(review.store_state(*b).has_value());
  (*a)["status_index"][hex_key(2)] = "rejected";
  auto refused = pass.store_state(*a);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("MEM-E002: already superseded: "));
  auto now = BorrowedSubstrate(*facade_).load_state();
  EXPECT_EQ(now->at("status_index").at(hex_key(1)), "rejected");
  EXPECT_EQ(now->at("status_index").at(hex_key(2)), "pending");
}

// A state stored whole in the state fact, as every state was before parts:
// it reads as it was, a review of one recommendation works on it, and that
// first write moves every entry into parts.
TEST_F(StatePartsTest, AStateInTheInlineFormReadsAndMovesIntoParts) {
  const core::Json inline_state = state_with(12);
  fact("kelno-loop", "__loop_state__", "state", core::write_sorted(inline_state));
  EXPECT_EQ(*BorrowedSubstrate(*facade_).load_state(), inline_state);
  auto rec = loop::Engine::recommendations(BorrowedSubstrate(*facade_), std::nullopt);
  ASSERT_TRUE(rec.has_value());

  const std::string key = hex_key(4);
  BorrowedSubstrate review(*facade_);
  auto focused = review.load_state_for(key);
  ASSERT_TRUE(focused.has_value());
  EXPECT_EQ(*focused, inline_state);
  core::Json changed = *focused;
  changed["status_index"][key] = "approved";
  ASSERT_TRUE(review.store_state(changed).has_value());

  EXPECT_TRUE(read_part_set(stored_head()).has_value());
  EXPECT_FALSE(stored_head().contains("status_index"));
  core::Json expected = inline_state;
  expected["status_index"][key] = "approved";
  EXPECT_EQ(*BorrowedSubstrate(*facade_).load_state(), expected);
}

TEST_F(StatePartsTest, AStateWithoutRecommendationsStaysInline) {
  const core::Json empty = state_with(0);
  ASSERT_TRUE(BorrowedSubstrate(*facade_).store_state(empty).has_value());
  EXPECT_EQ(latest("__loop_state__", "state")->get_str("object"),
            std::optional<std::string_view>(core::write_sorted(empty)));
}

// A hundred thousand recommendations: the whole state is well over the
// grain size limit, each stored grain far under it.
TEST_F(StatePartsTest, AHundredThousandRecommendations) {
  const core::Json state = state_with(100000);
  ASSERT_GT(core::write_sorted(state).size(), std::size_t{16} << 20);
  auto stored = BorrowedSubstrate(*facade_).store_state(state);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_LT(latest("__loop_state__", "state")->get_str("object")->size(), std::size_t{4096});
  EXPECT_LT(latest(part_subject(part_of(hex_key(5))), std::string(kPartRelation))->get_str("object")->size(),
            std::size_t{64} << 10);

  const std::string key = hex_key(99999);
  BorrowedSubstrate review(*facade_);
  auto focused = review.load_state_for(key);
  ASSERT_TRUE(focused.has_value());
  EXPECT_LT(focused->at("status_index").size(), std::size_t{100});
  (*focused)["status_index"][key] = "rejected";
  ASSERT_TRUE(review.store_state(*focused).has_value());
  auto whole = BorrowedSubstrate(*facade_).load_state();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->at("status_index").size(), 100000u);
  EXPECT_EQ(whole->at("status_index").at(key), "rejected");
}

}  // namespace
}  // namespace kelno::loop_adapter
