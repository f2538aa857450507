/*
 * Checks the translation between full field names and the short keys used in records. The main
 * table is tested by sample pairs and then as a whole, followed by the narrower lookups for
 * context maps and nested structures. In all of them, a name the table does not know comes back
 * unchanged.
 */
#include <gtest/gtest.h>

#include "core/record/field_map.hpp"

namespace kelno::core {
namespace {

TEST(RecordFieldMapTest, KnownPairs) {
  struct Case {
    std::string_view full, short_key;
  };
  for (const Case& c : std::initializer_list<Case>{{"type", "t"},
                                                   {"user_id", "user"},
                                                   {"structural_tags", "tags"},
                                                   {"dedup_key", "ddk"},
                                                   {"scope", "scope"},
                                                   {"role", "role"},
                                                   {"subject", "s"},
                                                   {"session_id", "sid2"},
                                                   {"int:base_url", "ib"},
                                                   {"_disclosure_of", "_do"},
                                                   {"workflow", "twf"}}) {
    EXPECT_EQ(compact_field(c.full), c.short_key);
    EXPECT_EQ(expand_field(c.short_key), c.full);
  }
}

TEST(RecordFieldMapTest, WholeTableRoundTripsAndSelfKeysAreExactlySeven) {
  const auto pairs = field_map_pairs();
  // Adding or removing a pair means updating this count, and the two below if the pair maps to
  // itself or starts with "int:".
  ASSERT_EQ(pairs.size(), 234u);
  std::size_t self = 0, int_family = 0;
  for (const auto& [full, short_key] : pairs) {
    EXPECT_EQ(compact_field(full), short_key);
    // This also proves that short keys are unique: if two full names shared one, it could expand
    // to only one of them and the other row would fail.
    EXPECT_EQ(expand_field(compact_field(full)), full);
    if (full == short_key) ++self;
    if (full.starts_with("int:")) ++int_family;
  }
  EXPECT_EQ(self, 7u);
  EXPECT_EQ(int_family, 25u);
}

TEST(RecordFieldMapTest, UnknownAndIdempotent) {
  // "Subject" shows that lookups are case-sensitive. "uri" is known only to the content reference
  // table, so the main table leaves it alone.
  for (std::string_view k : {"nodes", "", "Subject", "uri"}) {
    EXPECT_EQ(compact_field(k), k);
    EXPECT_EQ(expand_field(k), k);
    EXPECT_EQ(expand_context_field(k), k);
  }
  EXPECT_EQ(compact_field("s"), "s");         // a short key compacts to itself
  EXPECT_EQ(expand_field("subject"), "subject");  // a full name expands to itself
}

TEST(RecordFieldMapTest, ContextExpandsOnlyTheIntFamily) {
  EXPECT_EQ(expand_context_field("ib"), "int:base_url");
  EXPECT_EQ(expand_context_field("itz"), "int:timezone");
  // The main table would turn "s" into "subject"; inside a context it must stay as it is.
  EXPECT_EQ(expand_context_field("s"), "s");
  EXPECT_EQ(expand_context_field("int:base_url"), "int:base_url");
}

TEST(RecordFieldMapTest, SubTablesAreSeparateKeySpaces) {
  EXPECT_EQ(compact_content_ref_field("uri"), "u");
  EXPECT_EQ(compact_content_ref_field("metadata"), "md");
  EXPECT_EQ(compact_related_to_field("relation_type"), "rl");
  EXPECT_EQ(compact_embedding_ref_field("chunk_text"), "ct");
  EXPECT_EQ(compact_workflow_edge_field("max_cycles"), "mxc");
  EXPECT_EQ(expand_workflow_edge_field("mxc"), "max_cycles");
  EXPECT_EQ(expand_related_to_field("h"), "hash");
  EXPECT_EQ(expand_content_ref_field("sz"), "size_bytes");
  // "subject" has a short key in the main table but none here, so it passes through.
  EXPECT_EQ(compact_related_to_field("subject"), "subject");
}

}  // namespace
}  // namespace kelno::core
