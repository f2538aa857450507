/*
 * Pins the nine-byte record header: how its values are derived from a grain and how they are laid
 * out as bytes. The first tests call the header functions directly with edge inputs, then the pack
 * test checks the layout both ways. The last ones go through serialize_grain, so they also cover
 * what the writer passes to the header. Those need a fixed created_at, as an unset one is filled
 * from the clock.
 */
#include <gtest/gtest.h>

#include "core/grain/fact.hpp"
#include "core/record/grain_writer.hpp"
#include "core/record/mg_header.hpp"

namespace kelno::core {
namespace {

TEST(RecordHeaderTest, NamespaceHash) {
  EXPECT_EQ(MgHeader::create(GrainType::Fact, "shared", 0).ns_hash, 0xA4D2);
  // Absent and empty both give 0, not the start of the empty text's digest.
  EXPECT_EQ(MgHeader::create(GrainType::Fact, std::nullopt, 0).ns_hash, 0);
  EXPECT_EQ(MgHeader::create(GrainType::Fact, "", 0).ns_hash, 0);
}

// Milliseconds are cut to whole seconds and held within the unsigned 32-bit range. 4294967295999
// ms still gives the largest second, and one millisecond more stays there instead of wrapping to
// 0.
TEST(RecordHeaderTest, CreatedAtSecondsAreClamped) {
  struct Case {
    std::int64_t ms;
    std::uint32_t sec;
  };
  for (const Case& c : std::initializer_list<Case>{{999, 0},
                                                   {1000, 1},
                                                   {1999, 1},
                                                   {-1, 0},
                                                   {-5000, 0},
                                                   {4294967295999LL, 0xFFFFFFFFU},
                                                   {4294967296000LL, 0xFFFFFFFFU},
                                                   {INT64_MAX, 0xFFFFFFFFU},
                                                   {INT64_MIN, 0}}) {
    EXPECT_EQ(MgHeader::create(GrainType::Fact, std::nullopt, c.ms).created_at_sec, c.sec) << c.ms;
  }
}

// The highest level among the tags wins, in whatever order they come: "phi:" is 3, "pii:", "sec:"
// and "legal:" are 2, "reg:" is 1. The colon is part of the prefix and case matters, so "legal"
// and "PHI:x" count as 0.
TEST(RecordHeaderTest, SensitivityFromTagPrefixes) {
  using Tags = std::vector<std::string>;
  struct Case {
    Tags tags;
    std::uint8_t level;
  };
  for (const Case& c : std::vector<Case>{{{}, 0},
                                         {{"pii:email", "phi:x"}, 3},
                                         {{"phi:x", "pii:email"}, 3},
                                         {{"reg:a", "sec:b"}, 2},
                                         {{"legal:"}, 2},
                                         {{"legal"}, 0},
                                         {{"phi"}, 0},
                                         {{"PHI:x", "PII:y"}, 0},
                                         {{"reg:"}, 1},
                                         {{"x", "reg:gdpr"}, 1}}) {
    EXPECT_EQ(detect_sensitivity(c.tags), c.level);
  }
}

TEST(RecordHeaderTest, PackAndUnpack) {
  MgHeader h = MgHeader::create(GrainType::Trigger, "shared", 1000);
  h.flags = kFlagContentRefs | kFlagEmbeddingRefs | kFlagDerivedSource;
  // The sensitivity goes into the top two bits: 3 << 6 is 0xC0, and with the 0x38 of the three
  // flags this gives 0xF8. The hash and the seconds follow the type with their high byte first.
  const auto bytes = h.pack(3);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 9>{1, 0xF8, 13, 0xA4, 0xD2, 0, 0, 0, 1}));
  const MgHeader back = MgHeader::unpack(bytes);
  EXPECT_EQ(back.flags, 0xF8);
  EXPECT_EQ(back.grain_type, 13);
  EXPECT_EQ(back.ns_hash, 0xA4D2);
  EXPECT_EQ(back.created_at_sec, 1u);
}

// Byte 1 as the writer derives it from the common fields.
TEST(RecordHeaderTest, FlagsFromCommonFields) {
  auto flags_of = [](const Fact& f) {
    auto r = serialize_grain(f);
    EXPECT_TRUE(r.has_value());
    return r->bytes[1];
  };
  Fact f("a", "b", "c");
  f.common().created_at = 0;
  EXPECT_EQ(flags_of(f), 0);
  for (const char* derived : {"inferred", "consolidated", "a2a_recalled", "llm_generated"}) {
    EXPECT_EQ(flags_of(f.source_type(derived)), 0x20) << derived;
  }
  // The source type has to match exactly, so a capital or a trailing blank means not derived.
  for (const char* other : {"Inferred", "inferred ", "user", ""}) {
    EXPECT_EQ(flags_of(f.source_type(other)), 0) << other;
  }
  Fact all = f.source_type("llm_generated").tags({"phi:x"});
  all.common().content_refs.push_back({.uri = "cas://x"});
  all.common().embedding_refs.push_back({.vector_id = "v"});
  EXPECT_EQ(flags_of(all), 0xF8);
}

TEST(RecordHeaderTest, BareFactHeader) {
  Fact f("a", "b", "c");
  f.common().created_at = 0;
  auto r = serialize_grain(f);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(r->bytes.begin(), r->bytes.begin() + 9),
            (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kelno::core
