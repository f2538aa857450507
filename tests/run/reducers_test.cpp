/*
 * Checks how a reducer merges a new value into the current value of a state key, first by reducer
 * name through `reduce_with`, then by key through the function `make_reduce` builds from a pinned
 * map. Results are compared as JSON text, so the written form of a number counts too. A last test
 * reads the system clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run/clock.hpp"
#include "run/reducers.hpp"

namespace kelno::run {
namespace {

TEST(Reducers, Table) {
  struct Case {
    const char* name;
    const char* current;  // nullptr: no current value
    const char* value;
    const char* result;
  };
  // A `sum` with a non-number on either side yields the new value. 9007199254740992 + 1 becomes a
  // double and loses the 1; 1e308 + 1e308 overflows and is written as null. `append` drops a
  // current value that is not an array, and an unknown name acts like `lww`.
  const Case cases[] = {
      {"sum", nullptr, "3", "3"},
      {"sum", "2", "2.5", "4.5"},
      {"sum", "1.5", "1.5", "3"},
      {"sum", "0.1", "0.2", "0.30000000000000004"},
      {"sum", "5", "\"x\"", "\"x\""},
      {"sum", "\"x\"", "5", "5"},
      {"sum", "9007199254740992", "1", "9007199254740992.0"},
      {"sum", "1e308", "1e308", "null"},
      {"sum", "-4", "1", "-3"},
      {"max", "3", "2", "3"},
      {"max", "2", "3", "3"},
      {"max", nullptr, "2.0", "2"},
      {"max", "3", "null", "null"},
      {"min", "3", "2.5", "2.5"},
      {"append", nullptr, "1", "[1]"},
      {"append", "[1]", "[2,3]", "[1,2,3]"},
      {"append", "[1]", "null", "[1,null]"},
      {"append", "\"a\"", "\"b\"", "[\"b\"]"},
      {"lww", R"({"a":1})", R"({"b":2})", R"({"b":2})"},
      {"unknown", "1", "2", "2"},
  };
  for (const Case& c : cases) {
    const core::Json current = c.current ? *core::parse_json(c.current) : core::Json();
    const core::Json out = reduce_with(c.name, c.current ? &current : nullptr, *core::parse_json(c.value));
    EXPECT_EQ(core::write_sorted(out), c.result) << c.name << " " << (c.current ? c.current : "-") << " " << c.value;
  }
}

TEST(Reducers, PinnedMapChoosesPerKeyAndOnlyBuiltinsCount) {
  const std::map<std::string, std::string> pinned{{"count", "sum"}};
  const auto reduce = make_reduce(pinned);
  const core::Json two = 2;
  EXPECT_EQ(reduce("count", &two, core::Json(3)), 5);
  // `other` is not pinned, so the last write wins: 3, not 2 + 3.
  EXPECT_EQ(reduce("other", &two, core::Json(3)), 3);
  for (const char* name : {"lww", "append", "sum", "max", "min"}) EXPECT_TRUE(is_builtin(name));
  for (const char* name : {"LWW", "Sum", ""}) EXPECT_FALSE(is_builtin(name));
}

TEST(SystemClock, ReadsMillisecondsSinceTheEpoch) {
  const std::uint64_t now = SystemClock{}.now_ms();
  EXPECT_GT(now, 1700000000000u);  // later than November 2023
}

}  // namespace
}  // namespace kelno::run
