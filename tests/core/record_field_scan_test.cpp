#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/record/field_map.hpp"
#include "core/record/field_scan.hpp"
#include "core/record/grain_reader.hpp"
#include "core/record/msgpack.hpp"
#include "record_test_util.hpp"

namespace kelno::core {
namespace {

using testing::kFactHeader;
using testing::record;

// A record with the fact header and `entries` as its body, in the order
// given (repeated and unsorted keys included).
std::vector<std::uint8_t> fact_record(MsgMap entries) {
  std::vector<std::uint8_t> out = testing::from_hex(kFactHeader);
  encode_value(MsgValue::map(std::move(entries)), out);
  return out;
}

std::string compact_key(std::string_view name) { return std::string(compact_field(name)); }

// Every name the decode sees, and a few it does not, read both ways.
void expect_agrees(const std::vector<std::uint8_t>& bytes) {
  const auto scan = FieldScan::read(bytes);
  auto full = deserialize_blob(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(full) << full.error().to_string();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->grain_type(), full->grain_type);
  std::vector<std::string> names = {"subject", "relation", "object", "namespace", "created_at",
                                    "valid_from", "content", "missing", ""};
  for (const auto& [name, value] : full->fields) names.push_back(name);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(scan->contains(name), full->find(name) != nullptr);
    EXPECT_EQ(scan->get_str(name), full->get_str(name));
    EXPECT_EQ(scan->get_i64(name), full->get_i64(name));
  }
}

TEST(RecordFieldScanTest, ReadsWhatTheDecodeReads) {
  const std::string bad_utf8 = "ab\xC3(";
  MsgMap nested = {{"k", MsgValue::array({MsgValue::nil(), MsgValue::boolean(true), MsgValue::f64(1.5)})}};
  const std::vector<MsgMap> cases = {
      // Short keys, a full key, the kinds of value a fact holds.
      {{compact_key("subject"), MsgValue::text("alice")},
       {compact_key("relation"), MsgValue::text("likes")},
       {compact_key("object"), MsgValue::text("green tea")},
       {compact_key("confidence"), MsgValue::f64(0.9)},
       {compact_key("created_at"), MsgValue::uint(1700000000000)},
       {"namespace", MsgValue::text("work")}},
      // The later of a key given short and full wins, either way round.
      {{"subject", MsgValue::text("first")}, {compact_key("subject"), MsgValue::text("second")}},
      {{compact_key("subject"), MsgValue::text("first")}, {"subject", MsgValue::text("second")}},
      // Text that is not UTF-8 reads as empty, as a value and as a key.
      {{compact_key("subject"), MsgValue::text(bad_utf8)}, {bad_utf8, MsgValue::text("under an empty key")}},
      // Integers at every width and sign; above the signed range, a float
      // and a boolean are no integers.
      {{compact_key("created_at"), MsgValue::uint(std::numeric_limits<std::uint64_t>::max())},
       {compact_key("valid_from"), MsgValue::sint(-5)},
       {compact_key("valid_to"), MsgValue::sint(-200)},
       {"a", MsgValue::sint(-70000)},
       {"b", MsgValue::sint(std::numeric_limits<std::int64_t>::min())},
       {"c", MsgValue::uint(200)},
       {"d", MsgValue::uint(70000)},
       {"e", MsgValue::uint(5000000000)},
       {"f", MsgValue::f64(3.0)},
       {"g", MsgValue::boolean(true)}},
      // Containers are stepped over; a text field of another type is none.
      {{compact_key("object"), MsgValue::map(nested)},
       {compact_key("subject"), MsgValue::array({MsgValue::text("x")})},
       {compact_key("content"), MsgValue::text(std::string(300, 'c'))}},
      {},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    expect_agrees(fact_record(cases[i]));
  }
}

TEST(RecordFieldScanTest, DeclinesWhatItCannotVouchFor) {
  MsgMap many;
  for (std::size_t i = 0; i <= FieldScan::kMaxEntries; ++i) many.emplace_back("k" + std::to_string(i), MsgValue::uint(i));
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool decodes;
  };
  const std::vector<Case> cases = {
      // Read as hexadecimal text by the decode.
      {fact_record({{"bin", MsgValue::binary({1, 2})}}), true},
      {fact_record(std::move(many)), true},
      // Everything the decode refuses, at depth.
      {record(kFactHeader, "81 a1 78 81 a1 79 cb 7f f8 00 00 00 00 00 00"), false},  // NaN
      {record(kFactHeader, "81 a1 78 91 ca 7f 80 00 00"), false},                    // float infinity
      {record(kFactHeader, "81 a1 78 d4 01 02"), false},                             // extension
      {record(kFactHeader, "81 a1 78 81 01 02"), false},                             // integer key
      {record(kFactHeader, "81 01 02"), false},                                      // at the top
      {record(kFactHeader, "91 01"), false},                                         // not a map
      {record(kFactHeader, "82 a1 78 01"), false},                                   // truncated
      {record(kFactHeader, "80 00"), false},                                         // trailing byte
      {record("01 00 0e 00 00 00 00 00 00", "80"), false},                           // unknown kind
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(FieldScan::read(cases[i].bytes));
    EXPECT_EQ(deserialize_blob(std::span<const std::uint8_t>(cases[i].bytes)).has_value(), cases[i].decodes);
  }
}

}  // namespace
}  // namespace kelno::core
