/*
 * Checks the bytes and addresses that the record writer produces, from whole records down to
 * single msgpack values. A grain's own fields, the common fields and the extra fields go into one
 * body map with shortened, sorted keys, and the tests show which source wins on a clash and which
 * input is refused. Results are compared either as exact hex or by reading the record back, where
 * the reader restores longer key names. Many tests start from abc() with something changed, or
 * from a probe grain when the kind's own fields matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/grain/fact.hpp"
#include "core/grain/tool.hpp"
#include "core/record/grain_body.hpp"
#include "core/record/grain_reader.hpp"
#include "core/record/grain_writer.hpp"
#include "core/record/msgpack.hpp"
#include "record_test_util.hpp"

namespace kelno::core {
namespace {

using testing::from_hex;
using testing::to_hex;

// A kind of the tests' own whose field writer is given as a function, to
// exercise the common procedure on bodies no real kind writes.
class ProbeGrain final : public GrainKind<ProbeGrain, GrainType::State> {
 public:
  using Writer = std::function<Result<void>(GrainBody&)>;
  explicit ProbeGrain(Writer w) : writer_(std::move(w)) {}
  Result<void> write_fields(GrainBody& body) const override { return writer_(body); }

 private:
  Writer writer_;
};

// The tool definition's body as its kind writes it: name and kind.
class ToolDefinitionProbe final : public GrainKind<ToolDefinitionProbe, GrainType::Tool> {
 public:
  Result<void> write_fields(GrainBody& body) const override {
    body.put_text("tool_name", "x");
    body.put_text("kind", "definition");
    return {};
  }
};

// Base grain for comparisons. The fixed created_at makes two calls give equal bytes, whereas an
// unset one would be taken from the clock.
Fact abc() {
  Fact f = Fact("a", "b", "c").namespace_("shared");
  f.common().confidence = 0.9;
  f.common().created_at = 1000;
  return f;
}

// Skips the nine header bytes, so a search cannot match inside them. Digits are lower-case.
std::string body_hex(const GrainRecord& r) {
  return to_hex(std::vector<std::uint8_t>(r.bytes.begin() + 9, r.bytes.end()));
}

std::string encoded(const MsgValue& v) { return to_hex(encode_value_to_vec(v)); }

// A failed conversion is counted as a test failure and gives an empty text, so callers still have
// a value to compare.
std::string json_encoded(const nlohmann::json& j) {
  auto v = json_to_msgpack(j);
  EXPECT_TRUE(v.has_value());
  return v ? encoded(*v) : "";
}

TEST(RecordWriterTest, KnownFactRecordAndAddress) {
  auto r = serialize_grain(abc());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // After the header, 87 opens a map of seven pairs in key order: c, ca, ns, o, r, s, t. CB
  // introduces 0.9 as a 64-bit float and CD 03 E8 is 1000 ms, which the header holds as 1 second.
  EXPECT_EQ(r->bytes, from_hex("01 00 01 A4 D2 00 00 00 01 87 A1 63 CB 3F EC CC CC CC CC CC CD A2 63 "
                               "61 CD 03 E8 A2 6E 73 A6 73 68 61 72 65 64 A1 6F A1 63 A1 72 A1 62 "
                               "A1 73 A1 61 A1 74 A4 66 61 63 74"));
  EXPECT_EQ(r->hash.to_hex(), "7de30955389153bb885f1a56ec802a4685c2f8d82a41419efec9fe233ceee187");
  // Through the store's trait: byte for byte the same.
  const Grain& g = abc();
  auto dyn = g.serialize_dyn();
  ASSERT_TRUE(dyn.has_value());
  EXPECT_EQ(dyn->bytes, r->bytes);
  EXPECT_EQ(dyn->hash, r->hash);
}

TEST(RecordWriterTest, KnownToolDefinitionAddress) {
  ToolDefinitionProbe tool;
  tool.common().created_at = 1000;
  auto r = serialize_grain(tool);
  ASSERT_TRUE(r.has_value());
  // Nine header bytes and 46 of body. The probe's two fields take at most 28 of those, and most of
  // the rest comes from fields the common procedure adds, such as created_at.
  EXPECT_EQ(r->bytes.size(), 55u);
  EXPECT_EQ(r->hash.to_hex(), "9b299cee65e43ec566fbe6ba66470d08978fe58b90b5045a3223ff8edce16290");

  // The real kind gives the same record.
  Tool real("x");
  real.kind = ToolKind::Definition;
  real.common().created_at = 1000;
  auto t = serialize_grain(real);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->bytes, r->bytes);
}

TEST(RecordWriterTest, CreationTime) {
  Fact f("a", "b", "c");
  // The clock is read on both sides of the call, as the writer takes its own reading in between
  // and the exact value is not known here.
  const std::int64_t before = now_epoch_ms();
  auto r = serialize_grain(f);
  const std::int64_t after = now_epoch_ms();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(f.common().created_at.has_value());  // the grain is not stamped
  auto d = deserialize_blob(r->view());
  ASSERT_TRUE(d.has_value());
  const std::int64_t ca = *d->get_i64("created_at");
  EXPECT_GE(ca, before);
  EXPECT_LE(ca, after);
  EXPECT_EQ(d->header.created_at_sec, static_cast<std::uint32_t>(ca / 1000));

  f.common().created_at = -1;
  auto neg = serialize_grain(f);
  ASSERT_TRUE(neg.has_value());
  // Joined with OR, the four seconds bytes give 0 just when each of them is 0. The header clamps a
  // negative time while the body keeps it.
  EXPECT_EQ(neg->bytes[5] | neg->bytes[6] | neg->bytes[7] | neg->bytes[8], 0);
  EXPECT_NE(body_hex(*neg).find("a26361ff"), std::string::npos);  // "ca": -1 as FF
}

TEST(RecordWriterTest, SameGrainSameBytesDifferentGrainDifferentAddress) {
  auto a = serialize_grain(abc());
  auto b = serialize_grain(abc());
  Fact other_object = abc();
  other_object.object = "d";
  Fact other_confidence = abc();
  other_confidence.common().confidence = 0.8;
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_NE(serialize_grain(other_object)->hash, a->hash);
  EXPECT_NE(serialize_grain(other_confidence)->hash, a->hash);
}

TEST(RecordWriterTest, NonFiniteFloatsAreRefused) {
  const std::string message = "FMT-E001: format error: non-finite float (NaN/Inf) cannot be serialized";
  Fact nan_conf = abc();
  nan_conf.common().confidence = std::nan("");
  Fact inf_importance = abc();
  inf_importance.common().importance = std::numeric_limits<double>::infinity();
  Fact deep_nan = abc();
  // Negative infinity inside an object in an array, so the check has to go through the whole JSON
  // value.
  deep_nan.common().context = nlohmann::json{{"a", {1, {{"b", -std::numeric_limits<double>::infinity()}}}}};
  Fact link_weight = abc();
  link_weight.common().related_to.push_back({"h", "r", std::nan("")});
  for (const Fact* f : {&nan_conf, &inf_importance, &deep_nan, &link_weight}) {
    auto r = serialize_grain(*f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), message);
  }
}

TEST(RecordWriterTest, RecordSizeLimitIsExact) {
  Fact f = abc();
  f.subject.assign(16777000, 'x');
  auto probe = serialize_grain(f);
  ASSERT_TRUE(probe.has_value());
  // Texts of 65536 bytes or more have a five-byte prefix, so from here one more character is one
  // more byte. The probe is 16777059 bytes long, 59 of them around the subject, and 157 more
  // characters fill it to the limit.
  f.subject.append(16777216 - probe->bytes.size(), 'x');
  auto at_limit = serialize_grain(f);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->bytes.size(), 16777216u);
  EXPECT_TRUE(deserialize_blob(at_limit->view()).has_value());

  f.subject.push_back('x');
  auto over = serialize_grain(f);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(),
            "FMT-E001: format error: grain too large (16777217 bytes, maximum 16777216)");
  // A NaN is reported before the size.
  f.common().confidence = std::nan("");
  EXPECT_NE(serialize_grain(f).error().to_string().find("non-finite"), std::string::npos);
}

TEST(RecordWriterTest, AbsentEmptyAndOmittedFields) {
  Fact f = abc();
  f.common().user_id = "";
  f.common().namespace_ = "";
  // An optional list that is set but empty is written as [], while the unset members of the policy
  // leave no key. The plain lists checked below, such as the tags, are left out when empty.
  f.common().invalidation_policy = InvalidationPolicy{.mode = "m", .authorized = std::vector<std::string>{}};
  auto r = serialize_grain(f);
  ASSERT_TRUE(r.has_value());
  // An empty namespace gives a header hash of 0, just like an absent one, though the body still
  // has the key.
  EXPECT_EQ(r->bytes[3], 0);
  EXPECT_EQ(r->bytes[4], 0);
  auto d = deserialize_blob(r->view());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->get_str("user_id"), "");
  EXPECT_EQ(d->get_str("namespace"), "");
  EXPECT_EQ(d->fields.at("invalidation_policy"),
            (nlohmann::json{{"authorized", nlohmann::json::array()}, {"mode", "m"}}));
  for (const char* omitted : {"structural_tags", "content_refs", "embedding_refs",
                              "provenance_chain", "related_to", "context", "importance"}) {
    EXPECT_FALSE(d->fields.contains(omitted)) << omitted;
  }
  // Fields carried in memory only never reach the record.
  Fact memory_only = abc();
  // Equal bytes show that these two can change without giving the grain a new address.
  memory_only.common().success_count = 3;
  memory_only.common().supersession_justification = "why";
  EXPECT_EQ(serialize_grain(memory_only)->bytes, serialize_grain(abc())->bytes);
}

TEST(RecordWriterTest, NestedRecordsUseTheirSubTables) {
  Fact f = abc();
  // Members of a reference have short keys of their own. The metadata and the provenance entries
  // are free-form, so a "subject" inside them comes back unchanged.
  f.common().content_refs.push_back(
      {.uri = "cas://x", .mime_type = "text/plain", .size_bytes = 7, .metadata = nlohmann::json{{"subject", 1}}});
  f.common().embedding_refs.push_back({.vector_id = "v1", .dimensions = 3});
  f.common().related_to.push_back({"abcd", "cites", 0.5});
  f.common().provenance_chain.push_back(nlohmann::json{{"subject", "kept"}});
  auto r = serialize_grain(f);
  ASSERT_TRUE(r.has_value());
  auto d = deserialize_blob(r->view());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->fields.at("content_refs"),
            nlohmann::json::parse(R"([{"uri":"cas://x","mime_type":"text/plain","size_bytes":7,"metadata":{"subject":1}}])"));
  // Embedding references keep their short keys when read.
  EXPECT_EQ(d->fields.at("embedding_refs"), nlohmann::json::parse(R"([{"vi":"v1","dm":3}])"));
  EXPECT_EQ(d->fields.at("related_to"),
            nlohmann::json::parse(R"([{"hash":"abcd","relation_type":"cites","weight":0.5}])"));
  EXPECT_EQ(d->fields.at("provenance_chain"), nlohmann::json::parse(R"([{"subject":"kept"}])"));
}

TEST(RecordWriterTest, ContextPlacementAndCompaction) {
  // Shortening is for the context's own keys: "int:base_url" is restored on reading, "note" is
  // stored as it is, and the nested "subject" is not touched.
  const nlohmann::json ctx = {{"int:base_url", "u"}, {"note", 1}, {"nested", {{"subject", 2}}}};
  Fact f = abc();
  f.common().context = ctx;
  auto r = serialize_grain(f);
  ASSERT_TRUE(r.has_value());
  auto d = deserialize_blob(r->view());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->fields.at("context"),
            (nlohmann::json{{"int:base_url", "u"}, {"note", 1}, {"nested", {{"subject", 2}}}}));

  // A kind that owns "context" keeps it; the common context moves aside.
  ProbeGrain state([](GrainBody& b) {
    b.put_json("context", nlohmann::json{{"own", true}});
    return Result<void>{};
  });
  state.common().created_at = 1;
  state.common().context = nlohmann::json{{"subject", "s1"}};
  auto s = deserialize_blob(serialize_grain(state)->view());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->fields.at("context"), (nlohmann::json{{"own", true}}));
  // "subject" was compacted to "s" inside the context and stays short on read.
  EXPECT_EQ(s->fields.at("common_context"), (nlohmann::json{{"s", "s1"}}));

  // A null context is present and written.
  f.common().context = nlohmann::json(nullptr);
  auto n = deserialize_blob(serialize_grain(f)->view());
  EXPECT_TRUE(n->fields.at("context").is_null());

  // "s" and "subject" collide once compacted: the later key in byte order wins.
  auto both = json_to_msgpack_with_key_compaction(nlohmann::json{{"s", 1}, {"subject", 2}});
  ASSERT_TRUE(both.has_value());
  // One pair is left: 81 for the map, a1 73 for the key "s" and 02, the value given under
  // "subject".
  EXPECT_EQ(encoded(*both), "81a17302");
}

TEST(RecordWriterTest, CommonFieldReplacesKindField) {
  ProbeGrain g([](GrainBody& b) {
    b.put_text("namespace", "from-kind");
    b.put_f64("confidence", 0.1);
    return Result<void>{};
  });
  g.common().created_at = 1;
  g.common().namespace_ = "from-common";
  auto d = deserialize_blob(serialize_grain(g)->view());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->get_str("namespace"), "from-common");
  // The common confidence was not set, yet its default of 1.0 still replaces the kind's 0.1.
  EXPECT_EQ(d->get_f64("confidence"), 1.0);
}

TEST(RecordWriterTest, ExtraFieldsNeverShadowWrittenKeys) {
  // Extra names are held against the keys already in the body in both spellings: "c" and "t" are
  // the short forms of confidence and type, and "subject" is the long form of "s". Those that
  // match are dropped without an error, so the grain's own values stand.
  Fact f = abc()
               .extra_field("confidence", 5)
               .extra_field("c", 5)
               .extra_field("t", "x")
               .extra_field("subject", "x")
               .extra_field("nodes", nlohmann::json{{"e\xCC\x81", 1}})
               .extra_field("run_id", "r1");
  auto r = serialize_grain(f);
  ASSERT_TRUE(r.has_value());
  auto d = deserialize_blob(r->view());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->get_f64("confidence"), 0.9);
  EXPECT_EQ(d->get_str("type"), "fact");
  EXPECT_EQ(d->get_str("subject"), "a");
  EXPECT_EQ(d->fields.at("nodes"), (nlohmann::json{{"\xC3\xA9", 1}}));
  EXPECT_EQ(d->get_str("run_id"), "r1");  // stored under its full name, not "rid"
  EXPECT_NE(body_hex(*r).find(to_hex({'r', 'u', 'n', '_', 'i', 'd'})), std::string::npos);

  // Of two names that normalise alike, the first in byte order is kept.
  Fact twins = abc().extra_field("e\xCC\x81", 1).extra_field("\xC3\xA9", 2);
  auto t = deserialize_blob(serialize_grain(twins)->view());
  // 65 CC 81 sorts before C3 A9, so the value 1 stays. Maps built by data_keyed_map do the
  // opposite and keep the later key.
  EXPECT_EQ(t->fields.at("\xC3\xA9"), 1);
}

TEST(RecordWriterTest, DecomposedTextIsStoredComposed) {
  Fact composed = abc();
  composed.subject = "caf\xC3\xA9";
  Fact decomposed = abc();
  decomposed.subject = "cafe\xCC\x81";
  auto a = serialize_grain(composed);
  auto b = serialize_grain(decomposed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_EQ(a->hash, b->hash);
  EXPECT_EQ(decomposed.subject, "cafe\xCC\x81");  // the grain keeps its form
  EXPECT_EQ(json_encoded("e\xCC\x81"), "a2c3a9");
  EXPECT_EQ(json_encoded(nlohmann::json{{"e\xCC\x81", nullptr}}), "81a2c3a9c0");
}

TEST(RecordWriterTest, IllFormedUtf8IsRefused) {
  Fact f = abc();
  // FF cannot occur in UTF-8. Below, C3 is a lead byte with nothing after it, and the check covers
  // keys inside extra values as well as texts.
  f.object = "\xFF\xFE";
  auto r = serialize_grain(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "FMT-E001: format error: text is not valid UTF-8");
  Fact key = abc().extra_field("k", nlohmann::json{{"\xC3", 1}});
  EXPECT_FALSE(serialize_grain(key).has_value());
}

TEST(RecordWriterTest, KeysFromDataAreNormalisedThenSorted) {
  GrainBody body;
  // The two plans differ in key spelling and in the order given. Normalising before sorting makes
  // them equal, as the sort then sees the same bytes in both.
  MsgValue plan_a = body.data_keyed_map({{"node-e\xCC\x81", MsgValue::uint(1)}, {"b", MsgValue::uint(2)}});
  MsgValue plan_b = body.data_keyed_map({{"b", MsgValue::uint(2)}, {"node-\xC3\xA9", MsgValue::uint(1)}});
  EXPECT_EQ(encoded(plan_a), encoded(plan_b));
  // data_keyed_map returns a plain value, so a failure is held in the body and has to be asked for
  // separately.
  ASSERT_FALSE(body.error().has_value());
  const auto& map = std::get<MsgMap>(plan_a.v);
  EXPECT_EQ(map[1].first, "node-\xC3\xA9");
  // Collision: the key later in byte order before normalisation wins
  // ("e\u0301" < "\u00e9" by bytes), whatever order the caller gave.
  MsgValue collide = body.data_keyed_map({{"\xC3\xA9", MsgValue::uint(2)}, {"e\xCC\x81", MsgValue::uint(1)}});
  EXPECT_EQ(encoded(collide), "81a2c3a902");
}

TEST(RecordWriterTest, KeyOrderIsUnsignedBytesShorterFirst) {
  // Bytes compare as unsigned, so C3 comes after 7a, the "z"; as a signed value it would be
  // negative and come first. A key that is the start of another goes before it: "a", then "ab".
  EXPECT_EQ(json_encoded(nlohmann::json{{"\xC3\xA9", 4}, {"z", 3}, {"ab", 2}, {"a", 1}}),
            "84a16101a2616202a17a03a2c3a904");
  MsgMap m;
  msg_map_put(m, "b", MsgValue::uint(1));
  msg_map_put(m, "a", MsgValue::uint(1));
  msg_map_put(m, "a", MsgValue::uint(2));  // a later write replaces
  EXPECT_EQ(encoded(MsgValue::map(m)), "82a16102a16201");
}

TEST(RecordWriterTest, SmallestEncodings) {
  struct Case {
    MsgValue value;
    std::string hex;
  };
  // Integers take the shortest form that holds the value, and a non-negative sint gets the
  // unsigned form, so 5 is 05. -32 is the last one-byte negative, and -33 needs d0. Floats are not
  // shortened: 2.0 takes the full nine bytes.
  const std::vector<Case> cases = {
      {MsgValue::uint(0), "00"},
      {MsgValue::uint(127), "7f"},
      {MsgValue::uint(128), "cc80"},
      {MsgValue::uint(255), "ccff"},
      {MsgValue::uint(256), "cd0100"},
      {MsgValue::uint(65536), "ce00010000"},
      {MsgValue::uint(4294967296ULL), "cf0000000100000000"},
      {MsgValue::sint(5), "05"},
      {MsgValue::sint(-1), "ff"},
      {MsgValue::sint(-32), "e0"},
      {MsgValue::sint(-33), "d0df"},
      {MsgValue::sint(-128), "d080"},
      {MsgValue::sint(-129), "d1ff7f"},
      {MsgValue::sint(-32769), "d2ffff7fff"},
      {MsgValue::sint(-2147483649LL), "d3ffffffff7fffffff"},
      {MsgValue::f64(2.0), "cb4000000000000000"},
      {MsgValue::nil(), "c0"},
      {MsgValue::boolean(false), "c2"},
      {MsgValue::boolean(true), "c3"},
      {MsgValue::binary({0xDE, 0xAD}), "c402dead"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.value), c.hex);
  // Length forms at their boundaries.
  auto prefix = [](const MsgValue& v, std::size_t n) { return encoded(v).substr(0, n); };
  // 31 bytes is the most a one-byte text header can hold: a0 plus 31 is bf. From 32 on, d9, da and
  // db are followed by lengths of one, two and four bytes.
  EXPECT_EQ(prefix(MsgValue::text(std::string(31, 'x')), 2), "bf");
  EXPECT_EQ(prefix(MsgValue::text(std::string(32, 'x')), 4), "d920");
  EXPECT_EQ(prefix(MsgValue::text(std::string(256, 'x')), 6), "da0100");
  EXPECT_EQ(prefix(MsgValue::text(std::string(65536, 'x')), 10), "db00010000");
  EXPECT_EQ(prefix(MsgValue::binary(std::vector<std::uint8_t>(256)), 6), "c50100");
  EXPECT_EQ(prefix(MsgValue::array(MsgArray(15, MsgValue::nil())), 2), "9f");
  EXPECT_EQ(prefix(MsgValue::array(MsgArray(16, MsgValue::nil())), 6), "dc0010");
  MsgMap sixteen;
  for (int i = 0; i < 16; ++i) msg_map_put(sixteen, std::string(1, static_cast<char>('a' + i)), MsgValue::nil());
  EXPECT_EQ(prefix(MsgValue::map(sixteen), 6), "de0010");
  // JSON numbers keep their kind: 2.0 stays a float, 2 and -1 are integers.
  EXPECT_EQ(json_encoded(2.0), "cb4000000000000000");
  EXPECT_EQ(json_encoded(2), "02");
  EXPECT_EQ(json_encoded(-1), "ff");
  EXPECT_EQ(json_encoded(nlohmann::json::parse("18446744073709551615")), "cfffffffffffffffff");
}

// Returns arrays nested to the given depth: 1 gives [], 3 gives [[[]]]. The inner value is moved
// into each new outer array, so deep nesting does not copy it again.
nlohmann::json nested_arrays(int levels) {
  nlohmann::json v = nlohmann::json::array();
  for (int i = 1; i < levels; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(RecordWriterTest, NestingLimit) {
  Fact f = abc();
  f.common().context = nested_arrays(254);  // with the body map: 255 levels
  auto ok = serialize_grain(f);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_TRUE(deserialize_blob(ok->view()).has_value());

  // 255 arrays in the body map make 256 levels, the first depth refused. At 5000 the result must
  // be the same ordinary error.
  for (int levels : {255, 5000}) {
    f.common().context = nested_arrays(levels);
    auto r = serialize_grain(f);
    ASSERT_FALSE(r.has_value()) << levels;
    EXPECT_EQ(r.error().to_string(), "FMT-E001: format error: msgpack nesting too deep");
  }
}

}  // namespace
}  // namespace kelno::core
