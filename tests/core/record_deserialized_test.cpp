/*
 * Checks how a decoded grain hands out its fields: through typed getters, by filling the common
 * scalars, and as JSON. The first two tests build grains directly from JSON values, with no record
 * bytes involved. The last decodes a real record, because its hash has to match the bytes.
 */
#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "core/record/grain_reader.hpp"
#include "record_test_util.hpp"

namespace kelno::core {
namespace {

// Builds a grain in memory. The header's type code is set from the same kind as the grain, so the
// two agree; the hash is zero-filled and not computed from the fields.
DeserializedGrain decoded(GrainType kind, nlohmann::json fields) {
  DeserializedGrain g{MgHeader{}, kind, {}, Hash(Hash::Bytes{})};
  g.header.grain_type = registry::meta(kind).type_code;
  for (auto& [k, v] : fields.items()) g.fields.emplace(k, v);
  return g;
}

TEST(RecordDecodedGrainTest, TypedGetters) {
  const DeserializedGrain g = decoded(
      GrainType::Fact, nlohmann::json::parse(R"({"max": 9223372036854775807, "over": 9223372036854775808,
        "neg": -1, "two_f": 2.0, "two": 2, "text": "true", "yes": true})"));
  // "over" is 2^63, one past the int64 maximum. The signed getter must give nothing rather than
  // wrap, the unsigned one holds it, and the double is exact because it is a power of two.
  EXPECT_EQ(g.get_i64("max"), INT64_MAX);
  EXPECT_EQ(g.get_i64("over"), std::nullopt);
  EXPECT_EQ(g.get_u64("over"), 9223372036854775808ULL);
  EXPECT_EQ(g.get_f64("over"), 9223372036854775808.0);
  EXPECT_EQ(g.get_u64("neg"), std::nullopt);
  EXPECT_EQ(g.get_i64("neg"), -1);
  // Conversion goes one way: integer 2 reads as the double 2.0, but a stored 2.0 is not an
  // integer, even though it is whole.
  EXPECT_EQ(g.get_i64("two_f"), std::nullopt);
  EXPECT_EQ(g.get_u64("two_f"), std::nullopt);
  EXPECT_EQ(g.get_f64("two"), 2.0);
  EXPECT_EQ(g.get_str("two"), std::nullopt);
  EXPECT_EQ(g.get_bool("text"), std::nullopt);
  EXPECT_EQ(g.get_bool("yes"), true);
  EXPECT_EQ(g.get_str("text"), "true");
  EXPECT_EQ(g.get_str("missing"), std::nullopt);
  EXPECT_EQ(g.get_f64("Two"), std::nullopt);
}

TEST(RecordDecodedGrainTest, FillCommonScalars) {
  GrainCommon common;
  // The preset values let the checks below tell a field that was left alone from one that was
  // overwritten or cleared.
  common.created_at = 7;
  common.context = nlohmann::json("old");
  decoded(GrainType::Fact, {{"confidence", 1}, {"created_at", 1.5}, {"namespace", "n"},
                            {"user_id", 3}, {"context", {{"a", 1}}}})
      .fill_common_scalars(common);
  EXPECT_EQ(common.confidence, 1.0);
  EXPECT_EQ(common.created_at, 7);  // a float leaves it untouched
  EXPECT_EQ(common.namespace_, "n");
  // A number is no user id, so the field stays absent rather than becoming "3".
  EXPECT_FALSE(common.user_id.has_value());
  EXPECT_EQ(common.context, (nlohmann::json{{"a", 1}}));

  // A state's "context" is its own: the common context becomes absent.
  GrainCommon state;
  state.context = nlohmann::json("old");
  decoded(GrainType::State, {{"context", {{"a", 1}}}}).fill_common_scalars(state);
  EXPECT_FALSE(state.context.has_value());
  decoded(GrainType::State, {{"context", {{"a", 1}}}, {"common_context", {{"b", 2}}}})
      .fill_common_scalars(state);
  EXPECT_EQ(state.context, (nlohmann::json{{"b", 2}}));
}

TEST(RecordDecodedGrainTest, JsonFormOfTheEmptyFact) {
  // 80 is an empty MessagePack map, so the record is the header and no fields.
  const auto bytes = testing::record(testing::kFactHeader, "80");
  auto g = deserialize_blob(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(g.has_value());
  const nlohmann::json j = g->to_json();
  const std::string hash =
      Hash(sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))).to_hex();
  EXPECT_EQ(g->to_json_text(),
            R"({"fields":{},"grain_type":"fact","hash":")" + hash +
                R"(","header":{"created_at_sec":0,"flags":0,"grain_type":1,"ns_hash":0,"version":1}})");
  // The same grain twice: the list must keep duplicates and repeat the single-grain form, joined
  // by a bare comma.
  const std::vector<DeserializedGrain> two{*g, *g};
  const nlohmann::json list = to_json(std::span<const DeserializedGrain>(two));
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], j);
  EXPECT_EQ(to_json_text(std::span<const DeserializedGrain>(two)),
            "[" + g->to_json_text() + "," + g->to_json_text() + "]");
}

}  // namespace
}  // namespace kelno::core
