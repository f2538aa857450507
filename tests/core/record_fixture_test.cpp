// Records of a fixed set of grains, committed as hex with their addresses.
// Any change to the bytes the writer produces, or to what the reader
// accepts, shows up here. To rewrite the file after an intended format
// change, run this test with KELNO_WRITE_GRAIN_FIXTURES=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core/grain/fact.hpp"
#include "core/record/grain_body.hpp"
#include "core/record/grain_reader.hpp"
#include "core/record/grain_writer.hpp"
#include "record_test_util.hpp"
#include "test_data_dir.hpp"

namespace kelno::core {
namespace {

const std::string kRecordsFixture = std::string(KELNO_TEST_DATA_DIR) + "/core/fixtures/grain_records.txt";

// Lets a lambda take the place of a kind's field writer, so that a fixture can put a chosen body
// key under the State type. The function returns nothing, so write_fields reports success whatever
// was written.
class BodyProbe final : public GrainKind<BodyProbe, GrainType::State> {
 public:
  explicit BodyProbe(std::function<void(GrainBody&)> w) : writer_(std::move(w)) {}
  Result<void> write_fields(GrainBody& body) const override {
    writer_(body);
    return {};
  }

 private:
  std::function<void(GrainBody&)> writer_;
};

class ToolDefinition final : public GrainKind<ToolDefinition, GrainType::Tool> {
 public:
  Result<void> write_fields(GrainBody& body) const override {
    body.put_text("tool_name", "x");
    body.put_text("kind", "definition");
    return {};
  }
};

// An unset created_at is filled from the clock when the record is made, which would give different
// bytes on each run, so every grain here has a fixed time. Taking the Fact by value lets a
// temporary be passed in.
Fact with_time(Fact f, std::int64_t ms) {
  f.common().created_at = ms;
  return f;
}

Fact all_common() {
  // The repeated tag has to survive, since tags keep their order and duplicates. The "nodes" key
  // is an n followed by a combining tilde and reads back as the single composed character C3 B1.
  // The extra "confidence" of 0.1 loses to the common field's 0.75 set below.
  Fact f = Fact("user:42", "prefers", "dark mode")
               .namespace_("work")
               .user_id("u-42")
               .source_type("inferred")
               .tags({"pii:email", "reg:gdpr", "pii:email"})
               .extra_field("nodes", nlohmann::json{{"n\xCC\x83", {1, -2, 2.5}}})
               .extra_field("confidence", 0.1);
  GrainCommon& c = f.common();
  c.confidence = 0.75;
  c.created_at = 1700000000123;
  c.importance = 0.5;
  c.embedding_text = "dark mode";
  c.temporal_type = TemporalType::Interval;
  c.valid_from = -86400000;
  c.valid_to = 4102444800000;
  c.system_valid_from = 1700000000000;
  c.system_valid_to = 1800000000000;
  c.author_did = "did:key:author";
  c.origin_did = "did:key:origin";
  c.origin_namespace = "home";
  c.derived_from = "grain:abc";
  c.consolidation_level = 70000;
  c.superseded_by = "";
  c.verification_status = "verified";
  // Key shortening applies to the top level of the context: "subject" here comes back as "s",
  // while the one inside "deep" stays as written.
  c.context = nlohmann::json{{"int:timezone", "Europe/Paris"}, {"subject", "x"}, {"deep", {{"subject", 1}}}};
  c.invalidation_policy = InvalidationPolicy{.mode = "quorum",
                                             .authorized = std::vector<std::string>{"a", "b"},
                                             .threshold = 2,
                                             .scope = "all",
                                             .locked_until = 1800000000000,
                                             .protection_reason = "legal",
                                             .fallback_mode = "owner"};
  c.content_refs.push_back({.uri = "cas://sha256/00",
                            .modality = "image",
                            .mime_type = "image/png",
                            .checksum = "sha256:00",
                            .size_bytes = 5000000000ULL,
                            .metadata = nlohmann::json{{"w", 640}}});
  c.embedding_refs.push_back({.vector_id = "vec-1",
                              .model = "mini",
                              .modality_source = "text",
                              .distance_metric = "cosine",
                              .dimensions = 384});
  c.provenance_chain = {nlohmann::json{{"step", "extract"}}, nlohmann::json("manual")};
  c.related_to.push_back({.hash = std::string(64, 'a'), .relation_type = "supports", .weight = 0.25});
  // No weight is given, and the link reads back without a weight key rather than with a zero or
  // null.
  c.related_to.push_back({.hash = std::string(64, 'b'), .relation_type = "cites"});
  return f;
}

// Maps a name to a function that builds and serialises its grain. The names are keys of the
// fixture file and must hold no blanks, as read_fixture splits its lines at whitespace. The
// ordered map makes a rewritten file list its records by name.
std::map<std::string, std::function<Result<GrainRecord>()>> fixture_grains() {
  std::map<std::string, std::function<Result<GrainRecord>()>> out;
  out["fact_abc_shared"] = [] {
    Fact f = with_time(Fact("a", "b", "c").namespace_("shared"), 1000);
    f.common().confidence = 0.9;
    return serialize_grain(f);
  };
  out["fact_empty_texts"] = [] { return serialize_grain(with_time(Fact("", "", ""), 0)); };
  out["fact_decomposed_subject"] = [] {
    return serialize_grain(with_time(Fact("cafe\xCC\x81", "is", "open"), 1000));
  };
  // The header holds clamped seconds, here 0, while the body keeps -1.
  out["fact_negative_created_at"] = [] { return serialize_grain(with_time(Fact("a", "b", "c"), -1)); };
  out["fact_all_common_fields"] = [] { return serialize_grain(all_common()); };
  // 40 and 300 bytes pass the 31- and 255-byte limits of the shorter text forms, giving the d9 and
  // da markers. 65536000 ms is 65536 s, so the header's last four bytes are 00 01 00 00.
  out["fact_long_texts"] = [] {
    return serialize_grain(with_time(Fact(std::string(40, 's'), std::string(300, 'r'), "o"), 65536000));
  };
  out["tool_definition_x"] = [] {
    ToolDefinition t;
    t.common().created_at = 1000;
    return serialize_grain(t);
  };
  // The probe writes "context" itself, so the common context is stored under "common_context"
  // instead of replacing it.
  out["state_both_contexts"] = [] {
    BodyProbe p([](GrainBody& b) { b.put_json("context", nlohmann::json{{"step", 3}}); });
    p.common().created_at = 2000;
    p.common().context = nlohmann::json{{"int:base_url", "https://x"}};
    return serialize_grain(p);
  };
  return out;
}

struct FixtureLine {
  std::string hex;
  std::string address;
};

// A missing file yields an empty map rather than an error, and the size check in the first test
// then fails. If a name is repeated, its last line is kept.
std::map<std::string, FixtureLine> read_fixture() {
  std::map<std::string, FixtureLine> out;
  std::ifstream in(kRecordsFixture);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    FixtureLine f;
    fields >> name >> f.address >> f.hex;
    out[name] = f;
  }
  return out;
}

TEST(RecordFixtureTest, WriterReproducesEveryRecord) {
  const auto grains = fixture_grains();
  if (std::getenv("KELNO_WRITE_GRAIN_FIXTURES") != nullptr) {
    // Local to this block, so the file is flushed and closed before read_fixture opens it below.
    std::ofstream out(kRecordsFixture);
    out << "# name address record-hex (grain records as the writer produces them)\n";
    for (const auto& [name, make] : grains) {
      auto r = make();
      ASSERT_TRUE(r.has_value()) << name;
      out << name << ' ' << r->hash.to_hex() << ' ' << testing::to_hex(r->bytes) << '\n';
    }
  }
  const auto fixture = read_fixture();
  // Equal counts together with the contains check below mean that the two sets of names match, so
  // a leftover line fails as well as a lacking one.
  ASSERT_EQ(fixture.size(), grains.size());
  for (const auto& [name, make] : grains) {
    auto r = make();
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().to_string();
    ASSERT_TRUE(fixture.contains(name)) << name;
    EXPECT_EQ(testing::to_hex(r->bytes), fixture.at(name).hex) << name;
    EXPECT_EQ(r->hash.to_hex(), fixture.at(name).address) << name;
  }
}

TEST(RecordFixtureTest, ReaderAcceptsEveryRecordAndRecomputesItsAddress) {
  for (const auto& [name, line] : read_fixture()) {
    const auto bytes = testing::from_hex(line.hex);
    auto d = deserialize_blob(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(d.has_value()) << name << ": " << d.error().to_string();
    EXPECT_EQ(d->hash.to_hex(), line.address) << name;
    // Grains that set no confidence still have one in the record, so it must be present in each of
    // them.
    EXPECT_EQ(d->get_f64("confidence").has_value(), true) << name;
  }
}

TEST(RecordFixtureTest, AllCommonFieldsReadBack) {
  const auto line = read_fixture().at("fact_all_common_fields");
  const auto bytes = testing::from_hex(line.hex);
  auto d = deserialize_blob(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(d.has_value());
  // The top two bits hold the sensitivity: "pii:email" gives 2, which outranks the 1 of
  // "reg:gdpr", and 2 << 6 is 0x80. "inferred" adds 0x20, and the two reference lists add the
  // remaining 0x18.
  EXPECT_EQ(d->header.flags, 0x80 | 0x38);  // sensitivity 2, derived, embeddings, content
  EXPECT_EQ(d->get_f64("confidence"), 0.75);
  EXPECT_EQ(d->get_u64("consolidation_level"), 70000u);
  EXPECT_EQ(d->get_i64("valid_from"), -86400000);
  EXPECT_EQ(d->get_str("temporal_type"), "interval");
  EXPECT_EQ(d->get_str("superseded_by"), "");
  EXPECT_EQ(d->fields.at("structural_tags"), (nlohmann::json{"pii:email", "reg:gdpr", "pii:email"}));
  EXPECT_EQ(d->fields.at("nodes"), (nlohmann::json{{"\xC3\xB1", {1, -2, 2.5}}}));
  // Compacted context keys read back short, except the "int:" family.
  EXPECT_EQ(d->fields.at("context"),
            (nlohmann::json{{"int:timezone", "Europe/Paris"}, {"s", "x"}, {"deep", {{"subject", 1}}}}));
  EXPECT_EQ(d->fields.at("invalidation_policy").at("threshold"), 2);
  EXPECT_EQ(d->fields.at("content_refs")[0].at("size_bytes"), 5000000000ULL);
  EXPECT_EQ(d->fields.at("related_to")[1], (nlohmann::json{{"hash", std::string(64, 'b')}, {"relation_type", "cites"}}));
}

}  // namespace
}  // namespace kelno::core
