#include "store/text/query_expander.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelno::store {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct ExpandCase {
  const char* query;
  std::size_t max;
  std::vector<std::string> phrasings;
};

TEST(ExpanderTest, EnglishTable) {
  const std::vector<ExpandCase> cases = {
      {"", 4, {}},
      {"  ?! ... ", 4, {}},
      {"the weather today", 4, {}},
      // The phrasing "child" equals the query and is dropped.
      {"child", 4, {"children"}},
      // Word position first, table order second; stops at the limit.
      {"phone number of my spouse", 4,
       {"cell number of my spouse", "mobile number of my spouse",
        "telephone number of my spouse", "phone number of my wife"}},
      // Case and outer punctuation are normalized away.
      {"PHONE?", 4, {"cell", "mobile", "telephone"}},
      {"  Big   house! ", 4, {"large house", "big residence", "big address"}},
      // The inner hyphen stays part of the word; "mail" has no key.
      {"e-mail", 4, {"mail"}},
      {"mail", 4, {}},
      // A limit of 0 still gives one phrasing.
      {"phone", 0, {"cell"}},
      {"doctor", 4, {"physician"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(EnglishExpander(c.max).expand(c.query), ElementsAreArray(c.phrasings)) << c.query;
  }
}

TEST(ExpanderTest, RepeatedWordExpandsEachPositionAndDropsDuplicates) {
  EXPECT_THAT(EnglishExpander(10).expand("car car"), ElementsAre("vehicle car", "car vehicle"));
  // "kid kid": each position gives child and children; none repeats.
  EXPECT_THAT(EnglishExpander(10).expand("kid kid"),
              ElementsAre("child kid", "children kid", "kid child", "kid children"));
}

TEST(ExpanderTest, UnicodeWhitespaceSeparatesWords) {
  // A no-break space separates words like a blank.
  EXPECT_THAT(EnglishExpander(4).expand("small\xc2\xa0" "car"),
              ElementsAre("little car", "small vehicle"));
}

}  // namespace
}  // namespace kelno::store
