/*
 * Checks TermIds, a table from text to integer id, by running the same operations on it and on a
 * std::map and requiring equal answers after each step. The random run covers growth, collisions
 * and erasing, and a second test covers the empty text, clearing and both kinds of move.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "store/term_ids.hpp"

namespace kelno::store {
namespace {

// Copies the table through its iterators. Inserting into a map would hide a text yielded twice, so
// each insertion has to be new.
std::map<std::string, std::int64_t> contents(const TermIds& ids) {
  std::map<std::string, std::int64_t> out;
  for (const auto& [text, id] : ids) EXPECT_TRUE(out.emplace(std::string(text), id).second) << "listed twice";
  return out;
}

// Random adds, erases, lookups and filtered erases against an ordered map,
// over key sets small enough for long probe runs (texts short and long) and
// large enough to grow the table many times.
TEST(TermIdsTest, AgreesWithAMapThroughRandomChanges) {
  for (int keys : {40, 3000}) {
    SCOPED_TRACE(keys);
    std::mt19937 rng(static_cast<unsigned>(keys));
    auto pick_key = [&] {
      const int k = std::uniform_int_distribution<int>(0, keys - 1)(rng);
      // Every third key is long: 3 gives the long text ending in 3, while 4 gives "t4".
      return k % 3 == 0 ? "a long term that is kept out of line, number " + std::to_string(k) : "t" + std::to_string(k);
    };
    TermIds ids;
    std::map<std::string, std::int64_t> model;
    std::int64_t next = 1;
    for (int step = 0; step < 40000; ++step) {
      const int op = std::uniform_int_distribution<int>(0, 9)(rng);
      const std::string key = pick_key();
      if (op < 5) {
        // Half the steps add. A text already present must keep its old id, which the lookup below
        // confirms, since next differs at every attempt.
        const bool added = ids.emplace(key, next);
        EXPECT_EQ(added, model.emplace(key, next).second);
        ++next;
      } else if (op < 8) {
        EXPECT_EQ(ids.erase(key), model.erase(key) == 1);
      } else if (op == 8 && step % 97 == 0) {
        // Erases by id rather than by text: a divisor of 2 removes the even ids, leaving gaps that
        // later lookups must still probe past.
        const std::int64_t mod = std::uniform_int_distribution<std::int64_t>(2, 5)(rng);
        ids.erase_if([&](const TermIds::Entry& e) { return e.second % mod == 0; });
        std::erase_if(model, [&](const auto& e) { return e.second % mod == 0; });
      }
      const auto found = ids.find(key);
      const auto it = model.find(key);
      ASSERT_EQ(found.has_value(), it != model.end()) << key;
      if (found) {
        ASSERT_EQ(*found, it->second);
      }
      ASSERT_EQ(ids.size(), model.size());
    }
    EXPECT_EQ(contents(ids), model);
    for (const auto& [text, id] : model) EXPECT_EQ(ids.find(text), id);
  }
}

TEST(TermIdsTest, EmptyTextsClearAndMove) {
  TermIds ids;
  EXPECT_FALSE(ids.find("").has_value());
  EXPECT_FALSE(ids.erase("x"));
  EXPECT_TRUE(ids.emplace("", 7));
  EXPECT_FALSE(ids.emplace("", 8));
  EXPECT_EQ(ids.find(""), 7);
  // A text of one NUL byte has length 1, so it must not match the stored empty text.
  EXPECT_FALSE(ids.find(std::string_view("\0", 1)).has_value());
  TermIds moved = std::move(ids);
  EXPECT_EQ(moved.find(""), 7);
  EXPECT_TRUE(ids.empty());  // NOLINT(bugprone-use-after-move): left empty and usable
  EXPECT_FALSE(ids.find("").has_value());
  EXPECT_TRUE(ids.emplace("x", 1));
  // Move assignment replaces what the target held, so "x" is gone afterwards.
  ids = std::move(moved);
  EXPECT_EQ(ids.find(""), 7);
  EXPECT_FALSE(ids.find("x").has_value());
  moved = std::move(ids);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(moved.begin() == moved.end());
  EXPECT_TRUE(moved.emplace("again", 1));
  EXPECT_EQ(moved.find("again"), 1);
}

}  // namespace
}  // namespace kelno::store
