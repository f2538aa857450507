/*
 * Checks how blob addresses are read, first as single URIs and then as reference lists inside a
 * grain. A single bad URI is an error with a message, while a bad entry in a grain's list is
 * skipped so that the others still count. The grains are built in memory, without a store.
 */
#include "store/blob/cas_uri.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelno::store {
namespace {

using ::testing::ElementsAre;

// Must stay lowercase: the uppercase spelling is expected to fold to exactly this string.
const std::string kHex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A null argument leaves the field out altogether, which is how the tests build a grain without
// references. The grain's hash is a fixed value and is not computed from its fields.
core::DeserializedGrain grain_with_refs(nlohmann::json refs) {
  core::DeserializedGrain g{core::MgHeader{}, core::GrainType::Fact, {},
                            core::Hash::from_hex(kHex).value()};
  if (!refs.is_null()) g.fields.emplace("content_refs", std::move(refs));
  return g;
}

TEST(CasUri, ParsesFoldsAndRefuses) {
  const std::string upper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  EXPECT_EQ(cas_hex("cas://sha256:" + kHex).value(), kHex);
  EXPECT_EQ(cas_hex("cas://sha256:" + upper).value(), kHex) << "one blob, one address";
  EXPECT_EQ(cas_uri_of_hex(cas_digest_hex({})), "cas://sha256:" + kHex);
  // A wrong or cut prefix is "not a cas uri"; a right prefix with anything but 64 hex digits after
  // it is "malformed", as with the 63 digits left by substr(1).
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"http://x", "VAL-E001: validation error: not a cas uri: http://x"},
      {"cas://sha25", "VAL-E001: validation error: not a cas uri: cas://sha25"},
      {"cas://sha256:" + kHex.substr(1), "VAL-E001: validation error: malformed cas uri: cas://sha256:" + kHex.substr(1)},
      {"cas://sha256:../../etc/passwd", "VAL-E001: validation error: malformed cas uri: cas://sha256:../../etc/passwd"},
  };
  for (const auto& [uri, message] : refusals) EXPECT_EQ(cas_hex(uri).error().to_string(), message) << uri;
}

TEST(CasUri, GrainReferencesKeepOnlyWellFormedAddresses) {
  const std::string uri = "cas://sha256:" + kHex;
  const nlohmann::json refs = {
      {{"uri", uri}},
      {{"u", uri}},                          // compact records
      {{"uri", 5}, {"u", uri}},              // "uri" not a string: "u" is read
      {{"uri", "cas://sha256:abc"}},         // too short
      {{"uri", "cas://sha256:../x"}},        // a path
      {{"uri", "https://example.com/a"}},
      "cas://sha256:" + kHex,                // not an object
      {{"uri", uri}},                        // duplicates are kept
  };
  // The four kept are the first three entries and the repeated last one.
  EXPECT_THAT(cas_hexes(grain_with_refs(refs)), ElementsAre(kHex, kHex, kHex, kHex));
  EXPECT_TRUE(cas_hexes(grain_with_refs(nullptr)).empty());
  // nlohmann turns a braced list of string-keyed pairs into an object, so an array of one object
  // has to be spelled with json::array, as in the next test.
  EXPECT_TRUE(cas_hexes(grain_with_refs({{"uri", uri}})).empty()) << "an object, not an array";
}

TEST(CasUri, ReferencesEarlierBuildsKeptInTheContextStillCount) {
  // Those builds kept a host's list inside the common context, its key
  // compacted to "cr", a pack's entries as bare URIs.
  const std::string uri = "cas://sha256:" + kHex;
  const std::string other = "cas://sha256:" + std::string(64, 'a');
  core::DeserializedGrain g = grain_with_refs(nlohmann::json::array({{{"uri", uri}}}));
  // The grain's own list comes first, then "cr" in its order without the malformed entry. The
  // valid URI under "k" is not counted, because only the reference key is read.
  g.fields.emplace("context", nlohmann::json{{"cr", {{{"uri", other}}, uri, "cas://sha256:bad"}}, {"k", uri}});
  EXPECT_THAT(cas_hexes(g), ElementsAre(kHex, std::string(64, 'a'), kHex));
  core::DeserializedGrain state = grain_with_refs(nullptr);
  state.fields.emplace("common_context", nlohmann::json{{"content_refs", {{{"u", other}}}}});
  EXPECT_THAT(cas_hexes(state), ElementsAre(std::string(64, 'a')));
}

}  // namespace
}  // namespace kelno::store
