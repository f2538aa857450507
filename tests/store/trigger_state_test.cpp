/*
 * Checks how a trigger's state is turned into text, read back, and stored as a row that changes
 * only when the caller presents the exact text it last read. The text tests fix the key order and
 * which inputs the reader refuses. The row tests build on that text: put_trigger_state and
 * release_trigger_state both take it as the expected value, and a mismatch is reported as false,
 * whereas a failed commit or an unreadable row is an error.
 */
#include "store/edges/trigger_state.hpp"

#include <gtest/gtest.h>

#include "core/grain/observation.hpp"
#include "store/write/machinery_record.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;

// The text of a state with nothing set: these four keys are written even at their defaults, while
// the optional ones are left out.
constexpr std::string_view kDefault = R"({"fence":0,"paused":false,"exhausted":false,"consecutive_failures":0})";

TEST(TriggerStateText, WriterOrderAndOptionalKeys) {
  EXPECT_EQ(trigger_state_text({}), kDefault);
  TriggerState s;
  s.last_error = "boom";
  s.fence = 3;
  // Partials and members are inserted out of order on purpose: z before m and b before a must come
  // out as m, z and a, b, so equal states give equal text.
  s.partials["z"] = PartialMatch{{{"b", 2}, {"a", 1}}, 5};
  s.partials["m"] = PartialMatch{{}, 0};
  EXPECT_EQ(trigger_state_text(s),
            R"({"fence":3,"paused":false,"exhausted":false,"consecutive_failures":0,"last_error":"boom",)"
            R"("partials":{"m":{"members":{},"started_ms":0},"z":{"members":{"a":1,"b":2},"started_ms":5}}})");
  auto back = parse_trigger_state(trigger_state_text(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

// The reader takes an object or a positional array. Unknown keys, a null and a short array are
// accepted; repeated keys, wrong types, trailing text and an array of 13 elements are not. The
// failure count 4294967296 is 2^32, one more than 32 unsigned bits can hold.
TEST(TriggerStateText, ReaderTable) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"{\"fence\":2,\"whatever\":[1,{}]}", true},
      {"{\"next_due_at\":null}", true},
      {"[null,5]", true},
      {"{}\n", true},
      {"{\"fence\":1,\"fence\":2}", false},
      {"{\"fence\":-1}", false},
      {"{\"fence\":1.5}", false},
      {"{\"consecutive_failures\":4294967296}", false},
      {"{\"cursor\":5}", false},
      {"{} x", false},
      {"[null,null,null,null,null,null,0,false,false,0,null,{},1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_trigger_state(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(parse_trigger_state("{\"fence\":2,\"x\":1}")->fence, 2u);
  // In the array form position decides the field: the second element is last_fired_at, and
  // elements left off the end keep their defaults.
  EXPECT_EQ(parse_trigger_state("[null,5]")->last_fired_at, 5);
  // The firing a claim carries out: in the object form only, written right
  // after the lease; a row without it has none on record.
  TriggerState claimed;
  claimed.lease_until = 9;
  claimed.firing_at = 7;
  EXPECT_EQ(trigger_state_text(claimed),
            R"({"lease_until":9,"firing_at":7,"fence":0,"paused":false,"exhausted":false,"consecutive_failures":0})");
  EXPECT_EQ(parse_trigger_state(trigger_state_text(claimed)).value(), claimed);
  EXPECT_FALSE(parse_trigger_state(kDefault)->firing_at);
}

TEST(TriggerStateRow, CompareAndSet) {
  TempMemory m;
  EXPECT_EQ(trigger_state(m.store(), "t1").value(), std::nullopt);
  TriggerState s;
  // An expected text of nullopt means that the row must not exist yet, so this call creates it and
  // the same call below is refused.
  EXPECT_TRUE(put_trigger_state(m.store(), "t1", std::nullopt, s).value());
  s.paused = true;
  EXPECT_FALSE(put_trigger_state(m.store(), "t1", std::nullopt, s).value()) << "a second create loses";
  auto read = trigger_state(m.store(), "t1").value();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->second, kDefault);
  // Whitespace differences are a conflict: the comparison is on text.
  EXPECT_FALSE(put_trigger_state(m.store(), "t1", std::string(kDefault) + " ", s).value());
  EXPECT_TRUE(put_trigger_state(m.store(), "t1", read->second, s).value());
  EXPECT_TRUE(trigger_state(m.store(), "t1").value()->first.paused);

  // Written directly under the row's key, since the writer could not produce a negative fence.
  // Reading it must give an error naming the trigger, not an empty state.
  ASSERT_TRUE(m.store().meta_put("trg:bad", "{\"fence\":-1}"));
  auto bad = trigger_state(m.store(), "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("VAL-E001: validation error: unreadable trigger state for bad: "))
      << bad.error().to_string();
}

// A claim's release and the record of its firing are one write: both, or
// neither when the row moved on meanwhile or the commit fails; a record
// stored already is not stored again, and the row is still released.
TEST(TriggerStateRow, ReleaseWritesItsRecordWithIt) {
  TempMemory m;
  TriggerState claimed;
  claimed.claimed_by = "host-a/1";
  claimed.lease_until = 9;
  claimed.firing_at = 7;
  ASSERT_TRUE(put_trigger_state(m.store(), "t1", std::nullopt, claimed).value());
  const std::string claimed_text = trigger_state(m.store(), "t1").value()->second;
  TriggerState released;
  released.last_fired_at = 7;
  core::Observation record("kelno:trigger", "trigger:firing");
  record.common().namespace_ = "agent:triggers";
  // A fixed time keeps the record identical in every release below, which is what lets the last
  // one find it already stored.
  record.common().created_at = 7;
  record.common().extra_fields["trigger"] = "t1";
  const MachineryWrite machinery;
  const std::int64_t before = m.count("grains");
  auto row_text = [&] { return trigger_state(m.store(), "t1").value()->second; };

  // The extra space makes the expected text stale, so the answer is false. The failed commit next
  // is an error instead, and neither may leave the row or the grain count changed.
  EXPECT_FALSE(release_trigger_state(m.store(), "t1", claimed_text + " ", released, record).value());
  m.plan().fail_commit = true;
  EXPECT_FALSE(release_trigger_state(m.store(), "t1", claimed_text, released, record).has_value());
  m.plan().fail_commit = false;
  EXPECT_EQ(row_text(), claimed_text);
  EXPECT_EQ(m.count("grains"), before) << "a release that did not hold stored its record";

  EXPECT_TRUE(release_trigger_state(m.store(), "t1", claimed_text, released, record).value());
  EXPECT_EQ(row_text(), trigger_state_text(released));
  EXPECT_EQ(m.count("grains"), before + 1);

  // Puts the claim back, so that the same release runs twice: the row returns to the released
  // text, but the count stays at one above the start.
  ASSERT_TRUE(put_trigger_state(m.store(), "t1", trigger_state_text(released), claimed).value());
  EXPECT_TRUE(release_trigger_state(m.store(), "t1", claimed_text, released, record).value());
  EXPECT_EQ(row_text(), trigger_state_text(released));
  EXPECT_EQ(m.count("grains"), before + 1);
}

}  // namespace
}  // namespace kelno::store
