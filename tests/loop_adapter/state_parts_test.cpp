// The loop state kept in a state fact and per-key part facts: what is
// stored, what a focused read sees, what a write changes, a review's strike
// on a deduplication key, and states in the forms stored before (everything
// inline; cooldowns inline beside parts).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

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

// A focused read of these keys' entries.
LoopResult<core::Json> load_for(const BorrowedSubstrate& sub, std::initializer_list<std::string_view> keys) {
  return sub.load_state_for(std::span<const std::string_view>(keys.begin(), keys.size()));
}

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

// The part set's text: part 0 is the high bit of the first digit, part
// 4095 the low bit of the last; anything but 1024 lowercase hex digits is
// not a part set (the state is then read as inline).
TEST(PartSetText, BitsAndDigits) {
  struct Case {
    PartSet parts;
    std::size_t at;  // the digit that holds them all
    char digit;
  };
  const Case cases[] = {{{0}, 0, '8'}, {{3}, 0, '1'}, {{0, 1, 2, 3}, 0, 'f'}, {{5, 6}, 1, '6'}, {{4095}, 1023, '1'},
                        {{4092, 4094}, 1023, 'a'}};
  for (const Case& c : cases) {
    std::string expected(kPartCount / 4, '0');
    expected[c.at] = c.digit;
    EXPECT_EQ(part_set_text(c.parts), expected) << c.at;
    const auto back = read_part_set(core::Json{{std::string(kPartsKey), expected}});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.parts);
    EXPECT_EQ(back->ids().size(), c.parts.size());
  }
  EXPECT_EQ(part_set_text(PartSet{}), std::string(kPartCount / 4, '0'));
  EXPECT_THAT(PartSet({7, 1, 4095}).ids(), ElementsAre(1, 7, 4095));

  const std::string good(kPartCount / 4, 'f');
  for (const core::Json& bad : {core::Json(good.substr(1)), core::Json(good + "f"), core::Json("F" + good.substr(1)),
                                core::Json("g" + good.substr(1)), core::Json(7)}) {
    EXPECT_FALSE(read_part_set(core::Json{{std::string(kPartsKey), bad}}).has_value()) << bad.dump().substr(0, 8);
  }
  EXPECT_FALSE(read_part_set(core::Json::array()).has_value());
}

TEST_F(StatePartsTest, EntriesLiveInPartsAndReadBackWhole) {
  const core::Json state = state_with(40);
  BorrowedSubstrate sub(*facade_);
  ASSERT_TRUE(sub.load_state().has_value());
  ASSERT_TRUE(sub.store_state(state).has_value());

  // The state fact keeps what is kept once, and which parts there are.
  const core::Json head = stored_head();
  for (const char* map :
       {"status_index", "audit_heads", "creators", "co_creators", "applied", "cooldowns", "cooldown_strikes"}) {
    EXPECT_FALSE(head.contains(map)) << map;
  }
  EXPECT_EQ(head.at("state"), state.at("state"));
  auto parts = read_part_set(head);
  ASSERT_TRUE(parts.has_value());
  PartSet expected = {part_of("dedup-a")};
  for (int i = 0; i < 40; ++i) expected.insert(part_of(hex_key(i)));
  EXPECT_EQ(*parts, expected);
  const auto part = latest(part_subject(part_of(hex_key(3))), std::string(kPartRelation));
  ASSERT_TRUE(part.has_value());
  const core::Json entries = *core::parse_json(*part->get_str("object"));
  EXPECT_EQ(entries.at(hex_key(3)),
            (core::Json{{"audit_heads", hex_key(1000003)}, {"co_creators", "agent:runner"},
                        {"creators", "engine:loop.test/1"}, {"status_index", "approved"}}));
  const auto cooled = latest(part_subject(part_of("dedup-a")), std::string(kPartRelation));
  ASSERT_TRUE(cooled.has_value());
  EXPECT_EQ(core::parse_json(*cooled->get_str("object"))->at("dedup-a"),
            (core::Json{{"cooldown_strikes", 1}, {"cooldowns", 99}}));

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
  ASSERT_NE(part_of(key), part_of("dedup-a"));
  BorrowedSubstrate review(*facade_);
  auto focused = load_for(review, {key, "dedup-a"});
  ASSERT_TRUE(focused.has_value());
  EXPECT_EQ(focused->at("status_index").at(key), "pending");
  EXPECT_EQ(focused->at("cooldowns"), state.at("cooldowns"));
  EXPECT_EQ(focused->at("cooldown_strikes"), state.at("cooldown_strikes"));
  // Only the parts that keep the two keys were read.
  for (const auto& [other, _] : focused->at("status_index").items()) EXPECT_EQ(part_of(other), part_of(key));

  core::Json changed = *focused;
  changed["status_index"][key] = "rejected";
  changed["audit_heads"][key] = hex_key(77);
  ASSERT_TRUE(review.store_state(changed).has_value());
  // The state and the one part: two new grains, two supersedes.
  auto ops = op_codes();
  EXPECT_THAT(std::vector<std::int64_t>(ops.begin() + static_cast<std::ptrdiff_t>(ops_before), ops.end()),
              ElementsAre(1, 1, 2, 2));

  // A part that was not read is read when the write changes it: its other
  // entries stay.
  BorrowedSubstrate strike(*facade_);
  auto narrow = load_for(strike, {key});
  ASSERT_TRUE(narrow.has_value());
  EXPECT_FALSE(narrow->contains("cooldowns"));
  (*narrow)["cooldown_strikes"]["dedup-a"] = 2;
  ASSERT_TRUE(strike.store_state(*narrow).has_value());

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
  auto b = load_for(review, {hex_key(1)});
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
  auto focused = load_for(review, {key});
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

// A state stored while cooldowns stayed in the state fact beside parts: it
// reads whole and focused as it was, and its next write moves the
// cooldowns into parts.
TEST_F(StatePartsTest, CooldownsInTheStateFactReadAndMoveIntoParts) {
  ASSERT_TRUE(BorrowedSubstrate(*facade_).store_state(state_with(10)).has_value());
  const auto stored = latest("__loop_state__", "state");
  core::Json head = stored_head();
  head["cooldowns"] = {{"dedup-old", 123}};
  head["cooldown_strikes"] = {{"dedup-old", 3}};
  supersede(stored->hash.to_hex(), "kelno-loop", "__loop_state__", "state", core::write_sorted(head));
  core::Json expected = state_with(10);
  expected["cooldowns"]["dedup-old"] = 123;
  expected["cooldown_strikes"]["dedup-old"] = 3;
  EXPECT_EQ(*BorrowedSubstrate(*facade_).load_state(), expected);

  const std::string key = hex_key(2);
  BorrowedSubstrate review(*facade_);
  auto focused = load_for(review, {key});
  ASSERT_TRUE(focused.has_value());
  EXPECT_EQ(focused->at("cooldowns").at("dedup-old"), 123);
  (*focused)["status_index"][key] = "rejected";
  ASSERT_TRUE(review.store_state(*focused).has_value());

  EXPECT_FALSE(stored_head().contains("cooldowns"));
  EXPECT_TRUE(read_part_set(stored_head())->contains(part_of("dedup-old")));
  expected["status_index"][key] = "rejected";
  EXPECT_EQ(*BorrowedSubstrate(*facade_).load_state(), expected);
}

// Rejections strike the deduplication key with the strikes it has: each
// review reads the key's part, not only its recommendation's.
TEST_F(StatePartsTest, RejectionsOfOneKeyCountItsStrikes) {
  ASSERT_TRUE(BorrowedSubstrate(*facade_).store_state(state_with(40)).has_value());
  std::vector<std::string> recs;
  for (const char* target : {"grain:a", "grain:b"}) {
    loop::Recommendation r;
    r.analyzer = "loop.test/1";
    r.target_ref = target;
    r.dedup_key = "same-key";
    r.summary.template_id = "t";
    r.proposal = loop::CalProposal{"ADD fact {}"};
    auto spec = r.to_grain_spec("kelno-loop");
    ASSERT_TRUE(spec.has_value());
    auto h = BorrowedSubstrate(*facade_).put_grain(*spec);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    recs.push_back(*h);
  }
  ASSERT_NE(part_of(recs[0]), part_of("same-key"));
  ASSERT_NE(part_of(recs[1]), part_of("same-key"));
  const std::vector<loop::Scope> scopes = {loop::Scope::Review};
  constexpr std::int64_t kWeek = 604800000;
  for (const std::string& h : recs) {
    auto done = loop::Engine::review(BorrowedSubstrate(*facade_), h, loop::ReviewDecision::Reject, "human:r", scopes,
                                     "not useful", 1000);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }
  auto whole = loop::LoopPersisted::from_value(*BorrowedSubstrate(*facade_).load_state());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->cooldown_strikes.at("same-key"), 2u);
  EXPECT_EQ(whole->cooldowns.at("same-key"), 1000 + 2 * kWeek);
  EXPECT_EQ(whole->status_index.at(recs[1]), loop::RecStatus::Rejected);
}

// A fresh state, or one whose keyed maps are all empty, is stored exactly as
// every state was before parts.
TEST_F(StatePartsTest, AStateWithoutKeyedEntriesStaysInline) {
  core::Json empty = state_with(0);
  empty["cooldowns"] = core::Json::object();
  empty.erase("cooldown_strikes");
  ASSERT_TRUE(BorrowedSubstrate(*facade_).store_state(empty).has_value());
  EXPECT_EQ(latest("__loop_state__", "state")->get_str("object"),
            std::optional<std::string_view>(core::write_sorted(empty)));
}

// Every part a focused write changes is stored with the bytes a write after
// a whole read stores, whatever it changes: the part's other entries are
// not read, only copied.
TEST_F(StatePartsTest, AFocusedWriteStoresThePartsAWholeWriteStores) {
  testing_support::TempDir other_dir;
  auto other = testing_support::open_facade(other_dir.path("m.db"));
  ASSERT_TRUE(BorrowedSubstrate(*facade_).store_state(state_with(300)).has_value());
  ASSERT_TRUE(BorrowedSubstrate(*other).store_state(state_with(300)).has_value());
  const auto part_text = [](const cal::KelnoFacade& f, PartId id) {
    auto grain = f.with_store([&](store::Kelno& s) {
                    return store::latest_stored(s, "kelno-loop", part_subject(id), kPartRelation);
                  }).value();
    return grain ? std::string(*grain->get_str("object")) : std::string();
  };
  struct Step {
    const char* what;
    std::vector<std::string> keys;
    std::function<void(core::Json&)> change;
  };
  const std::string fresh = hex_key(900000);
  const Step steps[] = {
      {"a status", {hex_key(5)}, [](core::Json& s) { s["status_index"][hex_key(5)] = "rejected"; }},
      {"a new map", {hex_key(8)}, [](core::Json& s) { s["applied"][hex_key(8)] = {{"applied_at_ms", 3}}; }},
      {"a new key", {fresh}, [&](core::Json& s) { s["status_index"][fresh] = "pending"; }},
      {"two parts", {hex_key(9), "dedup-a"}, [](core::Json& s) {
         s["audit_heads"][hex_key(9)] = hex_key(4);
         s["cooldown_strikes"]["dedup-a"] = 2;
       }},
      {"nothing", {hex_key(10)}, [](core::Json&) {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    BorrowedSubstrate whole(*other);
    auto all = whole.load_state();
    ASSERT_TRUE(all.has_value());
    step.change(*all);
    ASSERT_TRUE(whole.store_state(*all).has_value());

    std::vector<std::string_view> keys(step.keys.begin(), step.keys.end());
    BorrowedSubstrate focused(*facade_);
    auto some = focused.load_state_for(keys);
    ASSERT_TRUE(some.has_value());
    step.change(*some);
    std::set<PartId> touched;
    std::size_t expected_ops = 2;  // the state fact's add and supersede
    for (const std::string& key : step.keys) {
      if (touched.insert(part_of(key)).second && std::string(step.what) != "nothing") {
        // A part's add, and its supersede unless it is new.
        expected_ops += part_text(*facade_, part_of(key)).empty() ? 1 : 2;
      }
    }
    const std::size_t ops_before = op_codes().size();
    ASSERT_TRUE(focused.store_state(*some).has_value());
    EXPECT_EQ(op_codes().size() - ops_before, expected_ops);
    for (PartId id : touched) EXPECT_EQ(part_text(*facade_, id), part_text(*other, id)) << part_subject(id);
  }
  EXPECT_EQ(*BorrowedSubstrate(*facade_).load_state(), *BorrowedSubstrate(*other).load_state());
}

// The state fact names an empty keyed map, as it always has, when the state
// the write was given has no entry of it: a focused write counts the other
// entries of the parts it read, as a write of those whole parts did.
TEST_F(StatePartsTest, AFocusedWriteNamesTheKeyedMapsThePartsItReadLeaveEmpty) {
  ASSERT_TRUE(BorrowedSubstrate(*facade_).store_state(state_with(40)).has_value());
  // hex_key(0) has the one applied record; find a key in another part.
  int elsewhere = 1;
  while (part_of(hex_key(elsewhere)) == part_of(hex_key(0)) || part_of(hex_key(elsewhere)) == part_of("dedup-a")) {
    ++elsewhere;
  }
  int beside = -1;
  for (int i = 1; i < 40 && beside < 0; ++i) {
    if (part_of(hex_key(i)) == part_of(hex_key(0))) beside = i;
  }
  struct Case {
    int key;
    bool applied_named;
  };
  std::vector<Case> cases = {{elsewhere, true}};
  if (beside >= 0) cases.push_back({beside, false});
  for (const Case& c : cases) {
    const std::string key = hex_key(c.key);
    BorrowedSubstrate review(*facade_);
    auto focused = load_for(review, {key});
    ASSERT_TRUE(focused.has_value());
    auto persisted = loop::LoopPersisted::from_value(*focused);
    ASSERT_TRUE(persisted.has_value());
    persisted->status_index[key] = loop::RecStatus::Rejected;
    ASSERT_TRUE(review.store_state(*persisted->to_value()).has_value());
    EXPECT_EQ(stored_head().contains("applied"), c.applied_named) << c.key;
    EXPECT_TRUE(stored_head().contains("measured"));
    EXPECT_FALSE(stored_head().contains("status_index"));
    EXPECT_FALSE(stored_head().contains("creators"));
  }
}

// The analyzer configuration is changed reading and writing the state fact
// alone: the state fact keeps which keyed maps it names, and every entry
// reads as before.
TEST_F(StatePartsTest, AWriteOfTheStateFactAloneKeepsItsParts) {
  ASSERT_TRUE(BorrowedSubstrate(*facade_).store_state(state_with(40)).has_value());
  const core::Json before = *BorrowedSubstrate(*facade_).load_state();
  const core::Json head_before = stored_head();

  BorrowedSubstrate config(*facade_);
  auto head = load_for(config, {});
  ASSERT_TRUE(head.has_value());
  EXPECT_FALSE(head->contains("status_index"));
  auto persisted = loop::LoopPersisted::from_value(*head);
  ASSERT_TRUE(persisted.has_value());
  persisted->config["loop.tool_failure/1"].enabled = false;
  const std::size_t ops_before = op_codes().size();
  ASSERT_TRUE(config.store_state(*persisted->to_value()).has_value());
  EXPECT_EQ(op_codes().size(), ops_before + 2);

  core::Json expected_head = head_before;
  expected_head["config"] = persisted->to_value()->at("config");
  EXPECT_EQ(stored_head(), expected_head);
  core::Json expected = before;
  expected["config"] = expected_head["config"];
  EXPECT_EQ(*BorrowedSubstrate(*facade_).load_state(), expected);
}

// Parts stored in another form than today's writer gives (as an older
// module may have left them) read as they always did. One that the scan
// does not take is read and rewritten whole, as before; one whose other
// entries only are in another form keeps those entries as stored.
TEST_F(StatePartsTest, PartsInAnotherFormReadAndWriteAsBefore) {
  ASSERT_TRUE(BorrowedSubstrate(*facade_).store_state(state_with(40)).has_value());
  const std::string key = hex_key(3);
  const PartId id = part_of(key);
  const auto stored = latest(part_subject(id), std::string(kPartRelation));
  const core::Json entries = *core::parse_json(*stored->get_str("object"));
  ASSERT_GE(entries.size(), 1u);
  const core::Json whole_before = *BorrowedSubstrate(*facade_).load_state();

  struct Case {
    const char* what;
    std::string text;
    bool rewritten_whole;
  };
  std::string spaced = core::write_sorted(entries);
  spaced.insert(1, " ");  // white space before the first key: not the writer's form
  // Another key's entry with white space inside: the top level is the writer's.
  core::Json with_other = entries;
  with_other["ffff"] = {{"creators", "engine:old"}};
  std::string other_spaced = core::write_sorted(with_other);
  const std::string plain_other = "\"ffff\":{\"creators\":\"engine:old\"}";
  other_spaced.replace(other_spaced.find(plain_other), plain_other.size(),
                       "\"ffff\":{ \"creators\" : \"engine:old\" }");
  const Case cases[] = {{"spaced", spaced, true}, {"an entry spaced", other_spaced, false}};
  std::string head_hex = latest(part_subject(id), std::string(kPartRelation))->hash.to_hex();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    head_hex = supersede(head_hex, "kelno-loop", part_subject(id), std::string(kPartRelation), c.text);
    const core::Json whole = *BorrowedSubstrate(*facade_).load_state();
    BorrowedSubstrate review(*facade_);
    auto focused = load_for(review, {key});
    ASSERT_TRUE(focused.has_value());
    EXPECT_EQ(focused->at("status_index").at(key), whole.at("status_index").at(key));
    EXPECT_EQ(focused->at("audit_heads").at(key), whole.at("audit_heads").at(key));
    (*focused)["status_index"][key] = "rejected";
    ASSERT_TRUE(review.store_state(*focused).has_value());
    const auto now = latest(part_subject(id), std::string(kPartRelation));
    core::Json merged = *core::parse_json(c.text);
    merged[key]["status_index"] = "rejected";
    if (c.rewritten_whole) {
      EXPECT_EQ(now->get_str("object"), std::optional<std::string_view>(core::write_sorted(merged)));
    } else {
      EXPECT_NE(now->get_str("object")->find("{ \"creators\" : \"engine:old\" }"), std::string_view::npos);
      EXPECT_EQ(*core::parse_json(*now->get_str("object")), merged);
    }
    head_hex = now->hash.to_hex();
  }
  core::Json expected = whole_before;
  expected["status_index"][key] = "rejected";
  expected["creators"]["ffff"] = "engine:old";
  EXPECT_EQ(*BorrowedSubstrate(*facade_).load_state(), expected);
}

// A part that does not read fails a focused read with the whole read's error.
TEST_F(StatePartsTest, APartThatDoesNotReadFailsAsAWholeReadDoes) {
  ASSERT_TRUE(BorrowedSubstrate(*facade_).store_state(state_with(10)).has_value());
  const std::string key = hex_key(2);
  const auto stored = latest(part_subject(part_of(key)), std::string(kPartRelation));
  std::string text(*stored->get_str("object"));
  const std::string broken = text.substr(0, text.size() - 1) + ",\"" + key + "\":{}}";  // the key twice
  supersede(stored->hash.to_hex(), "kelno-loop", part_subject(part_of(key)), std::string(kPartRelation), broken);
  auto whole = BorrowedSubstrate(*facade_).load_state();
  ASSERT_FALSE(whole.has_value());
  BorrowedSubstrate review(*facade_);
  auto focused = load_for(review, {key});
  ASSERT_FALSE(focused.has_value());
  EXPECT_EQ(focused.error().to_string(), whole.error().to_string());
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
  auto focused = load_for(review, {key});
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
