/*
 * Feeds hand-written hex to the record reader and checks which blobs it refuses, with the exact
 * error text, and what fields it gives for those it accepts. The tests go from the outside in:
 * blob size and header bytes, then the shape of the msgpack body, then values and key names.
 * Bodies are joined to a header by record(), usually with kFactHeader, so that the header is not
 * the cause of an error. The later tests start from a record the writer made and alter its bytes.
 */
#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "core/grain/fact.hpp"
#include "core/record/grain_reader.hpp"
#include "core/record/grain_writer.hpp"
#include "record_test_util.hpp"

namespace kelno::core {
namespace {

using testing::from_hex;
using testing::kFactHeader;
using testing::record;

std::string error_of(const std::vector<std::uint8_t>& bytes) {
  auto r = deserialize_blob(std::span<const std::uint8_t>(bytes));
  return r ? std::string("ok") : r.error().to_string();
}

// An envelope is told by its first byte, 84, which opens a four-item CBOR array. That check comes
// before the one for length, as a lone 84 gets this message and not the one for short blobs.
const std::string kCose =
    "FMT-E001: format error: blob is a COSE Sign1 envelope, not a .mg grain \xE2\x80\x94 Kelno "
    "records authenticity as a detached attestation grain, never as an envelope around the blob";

TEST(RecordReaderTest, OuterShape) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::string too_short = "FMT-E001: format error: blob too short (minimum 10 bytes)";
  const std::vector<Case> cases = {
      {{}, too_short},
      {from_hex("01 00 01 00 00 00 00 00 00"), too_short},
      {from_hex("84"), kCose},
      {record("84 00 01 00 00 00 00 00 00", "80"), kCose},
      {record("02 00 01 00 00 00 00 00 00", "80"), "FMT-E001: format error: unsupported version: 0x2"},
      {record("ff 00 01 00 00 00 00 00 00", "80"), "FMT-E001: format error: unsupported version: 0xff"},
      {record("01 00 00 00 00 00 00 00 00", "80"), "FMT-E001: format error: unknown grain type byte: 0x0"},
      {record("01 00 0e 00 00 00 00 00 00", "80"), "FMT-E001: format error: unknown grain type byte: 0xe"},
      {record("01 00 0d 00 00 00 00 00 00", "80"), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << testing::to_hex(c.bytes);
  // One byte over 2^24. Version and type are set to valid values so that neither can be the reason
  // for the refusal.
  std::vector<std::uint8_t> huge(16777217, 0);
  huge[0] = 1;
  huge[2] = 1;
  EXPECT_EQ(error_of(huge),
            "FMT-E001: format error: blob too large (16777217 bytes, maximum 16777216)");
}

TEST(RecordReaderTest, BodyFraming) {
  struct Case {
    std::string body;
    std::string message;  // after "FMT-E001: format error: "
  };
  // A container's claimed length is compared with the bytes left: df 00 00 00 02 claims two pairs,
  // which need at least four bytes, but two remain. Text lengths that run past the end are
  // reported as truncation instead. The rule on keys holds inside nested maps too, as the binary
  // key shows.
  const std::vector<Case> cases = {
      {"dd ff ff ff ff", "msgpack container length exceeds payload"},
      {"df 00 00 00 02 a1 61", "msgpack container length exceeds payload"},
      {"a5 61 62", "truncated msgpack payload"},
      {"81 a1 61", "truncated msgpack payload"},
      {"81 a1 61 cb 00 00", "truncated msgpack payload"},
      {"81 a1 61 d9", "truncated msgpack payload"},
      {"81 a1 61 db ff ff ff ff", "truncated msgpack payload"},
      {"c1", "msgpack invalid marker 0xc1"},
      {"81 a1 61 c1", "msgpack invalid marker 0xc1"},
      {"80 00", "non-canonical blob: 1 trailing byte(s) after the grain payload"},
      {"80 00 00 00", "non-canonical blob: 3 trailing byte(s) after the grain payload"},
      {"91 80", "payload must be a map"},
      {"a1 61", "payload must be a map"},
      {"07", "payload must be a map"},
      {"81 01 02", "map key must be string"},
      {"81 a1 61 81 c4 01 00 02", "map key must be string"},
      {"81 a1 61 d4 01 00", "ext type not supported"},
      {"81 a1 61 c7 01 05 00", "ext type not supported"},
      {"81 a1 61 cb 7f f8 00 00 00 00 00 00", "invalid float (NaN/Inf)"},
      {"81 a1 61 ca 7f 80 00 00", "invalid float"},
      {"91 d4 01 00", "ext type not supported"},  // a defect inside comes before the shape
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(record(kFactHeader, c.body)), "FMT-E001: format error: " + c.message) << c.body;
  }
}

// Builds {"a": [[...nil...]]}: 91 opens a one-item array and c0 is the innermost nil.
std::string nested_body(int arrays) {
  std::string body = "81 a1 61";
  for (int i = 0; i < arrays; ++i) body += " 91";
  body += " c0";
  return body;
}

// The limit is 255 open containers: the map plus 254 arrays passes, and one more array makes 256.
TEST(RecordReaderTest, NestingLimitCountsTheTopLevelMap) {
  EXPECT_EQ(error_of(record(kFactHeader, nested_body(254))), "ok");
  EXPECT_EQ(error_of(record(kFactHeader, nested_body(255))),
            "FMT-E001: format error: msgpack nesting too deep");
  // Empty containers count as a level while open.
  std::string empties = "81 a1 61";
  // The map, 254 arrays and the empty array 90 come to 256 levels, though the last one holds
  // nothing.
  for (int i = 0; i < 254; ++i) empties += " 91";
  EXPECT_EQ(error_of(record(kFactHeader, empties + " 90")),
            "FMT-E001: format error: msgpack nesting too deep");
}

TEST(RecordReaderTest, EmptyFact) {
  const auto bytes = record(kFactHeader, "80");
  auto d = deserialize_blob(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->grain_type, GrainType::Fact);
  EXPECT_TRUE(d->fields.empty());
  EXPECT_EQ(d->header.created_at_sec, 0u);
  EXPECT_EQ(d->header.ns_hash, 0);
  // The address covers the whole blob, header included, not the body alone.
  EXPECT_EQ(d->hash.bytes(), sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

TEST(RecordReaderTest, ScalarValues) {
  // "b": bin DE AD; "s": a string of bytes FF FE; "f": float32 1.5; "i": int8 -2;
  // "u": uint64 max; "k": int16 holding 5 (non-negative reads as unsigned).
  const auto bytes = record(kFactHeader,
                            "86 a1 62 c4 02 de ad a1 73 a2 ff fe a1 66 ca 3f c0 00 00 a1 69 d0 fe"
                            " a1 75 cf ff ff ff ff ff ff ff ff a1 6b d1 00 05");
  auto d = deserialize_blob(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  // Binary is given as lower-case hex text, here for the bytes DE AD.
  EXPECT_EQ(d->get_str("b"), "dead");
  EXPECT_EQ(d->get_str("subject"), "");  // "s" expands; not UTF-8 reads as empty
  EXPECT_EQ(d->get_f64("f"), 1.5);
  EXPECT_EQ(d->get_i64("i"), -2);
  EXPECT_EQ(d->get_u64("u"), UINT64_MAX);
  EXPECT_TRUE(d->fields.at("k").is_number_unsigned());
}

// Expansion depends on where a key stands: "s" means subject at the top level but stays "s" in the
// context. In the context the "int:" keys are restored, and just at its own level, so the inner
// "ib" is left.
TEST(RecordReaderTest, KeyExpansionByPlace) {
  // {"t": "fact", "ddk": 1, "nodes": 1,
  //  "rt": [{"rl": 1, "h": 2, "w": 3}], "edges": [{"mxc": 1}],
  //  "cr": [{"u": 1}], "er": [{"vi": 1}], "ctx": {"ib": 1, "s": 2, "z": {"ib": 3}}}
  const auto bytes = record(kFactHeader,
                            "88 a1 74 a4 66 61 63 74 a3 64 64 6b 01 a5 6e 6f 64 65 73 01"
                            " a2 72 74 91 83 a2 72 6c 01 a1 68 02 a1 77 03"
                            " a5 65 64 67 65 73 91 81 a3 6d 78 63 01"
                            " a2 63 72 91 81 a1 75 01"
                            " a2 65 72 91 81 a2 76 69 01"
                            " a3 63 74 78 83 a2 69 62 01 a1 73 02 a1 7a 81 a2 69 62 03");
  auto d = deserialize_blob(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(d->get_str("type"), "fact");
  EXPECT_EQ(d->get_u64("dedup_key"), 1u);
  EXPECT_EQ(d->get_u64("nodes"), 1u);
  EXPECT_EQ(d->fields.at("related_to"), nlohmann::json::parse(R"([{"relation_type":1,"hash":2,"weight":3}])"));
  EXPECT_EQ(d->fields.at("edges"), nlohmann::json::parse(R"([{"max_cycles":1}])"));
  EXPECT_EQ(d->fields.at("content_refs"), nlohmann::json::parse(R"([{"uri":1}])"));
  EXPECT_EQ(d->fields.at("embedding_refs"), nlohmann::json::parse(R"([{"vi":1}])"));
  EXPECT_EQ(d->fields.at("context"), nlohmann::json::parse(R"({"int:base_url":1,"s":2,"z":{"ib":3}})"));
}

// Pairs are stored under the expanded name in the order they are read, so the second replaces the
// first even though the spellings differ.
TEST(RecordReaderTest, RepeatedKeysKeepTheLater) {
  // "ddk": 1 then "dedup_key": 2; both expand to one name.
  const auto bytes =
      record(kFactHeader, "82 a3 64 64 6b 01 a9 64 65 64 75 70 5f 6b 65 79 02");
  auto d = deserialize_blob(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->get_u64("dedup_key"), 2u);
}

TEST(RecordReaderTest, HeaderIsNotCheckedAgainstBody) {
  Fact f = Fact("a", "b", "c").namespace_("shared");
  f.common().created_at = 1000;
  auto r = serialize_grain(f);
  ASSERT_TRUE(r.has_value());
  // Flags, both namespace hash bytes and two of the seconds bytes. Version and type are left out,
  // as the reader checks those. A change still alters the address, since the hash covers the
  // header.
  for (std::size_t at : {1u, 3u, 4u, 5u, 8u}) {
    auto bytes = r->bytes;
    bytes[at] ^= 0x41;
    auto d = deserialize_blob(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(d.has_value()) << at;
    EXPECT_NE(d->hash, r->hash);
    EXPECT_EQ(d->get_str("subject"), "a");
  }
  // Byte 2 names the kind; the body's "type" is not consulted.
  auto as_trigger = r->bytes;
  as_trigger[2] = 13;
  EXPECT_EQ(deserialize_blob(std::span<const std::uint8_t>(as_trigger))->grain_type, GrainType::Trigger);
}

TEST(RecordReaderTest, EveryTruncationAndExtensionOfARecordIsRefused) {
  Fact f = Fact("subject", "relation", "object").namespace_("ns").tags({"a", "b"});
  f.common().created_at = 1234;
  f.common().context = nlohmann::json{{"k", {1, 2.5, "x", nullptr, true}}};
  auto r = serialize_grain(f);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(deserialize_blob(r->view()).has_value());
  // Container and text headers state their sizes up front, so any cut leaves a promised item
  // missing. Cuts under ten bytes already fail on length.
  for (std::size_t n = 0; n < r->bytes.size(); ++n) {
    auto cut = deserialize_blob(r->view().substr(0, n));
    EXPECT_FALSE(cut.has_value()) << n;
  }
  auto longer = r->bytes;
  // C0 is a complete nil on its own, but nothing may follow the map.
  longer.push_back(0xC0);
  EXPECT_EQ(error_of(longer),
            "FMT-E001: format error: non-canonical blob: 1 trailing byte(s) after the grain payload");
}

// The guard looks at the first value alone, and deserialize_blob is what refuses leftovers. Empty
// input has no value at all and fails here too.
TEST(RecordReaderTest, GuardAloneIgnoresTrailingBytes) {
  const auto body = from_hex("80 00 00");
  EXPECT_TRUE(guard_msgpack_shape(body).has_value());
  EXPECT_FALSE(guard_msgpack_shape({}).has_value());
}

}  // namespace
}  // namespace kelno::core
