/*
 * Checks the patches that turn one JSON state into the next. state_patch compares two values and
 * yields a patch, apply_state_patch changes a value in place by it, and same_json decides what
 * counts as equal. Patches nest: {} holds changes by key, - lists removed keys, [] holds changes
 * by index with n as the new length, and = replaces a value whole. Rebuilt values are compared as
 * sorted text, which also shows differences in written form.
 */
#include "run_core/state_patch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::run_core {
namespace {

using core::Json;

Json patch_json(const char* text) {
  auto v = core::parse_json(text);
  // An EXPECT, because ASSERT needs a function returning void; a text that does not parse is
  // reported and becomes null.
  EXPECT_TRUE(v) << text;
  return v ? *v : Json(nullptr);
}

// Every pair: the patch rebuilds exactly the second value's text from the
// first, and its size is what the change calls for.
TEST(StatePatch, RebuildsTheNextStateByteForByte) {
  struct Case {
    const char* from;
    const char* to;
    const char* patch;  // null: not compared
  };
  const std::vector<Case> cases{
      {R"({"a":1})", R"({"a":1})", R"({"{}":{}})"},
      {R"({"a":1,"b":2})", R"({"a":1,"b":3,"c":[1]})", R"({"{}":{"b":{"=":3},"c":{"=":[1]}}})"},
      {R"({"a":1,"b":2})", R"({"b":2})", R"({"-":["a"],"{}":{}})"},
      {R"({"ctx":{"n0":[1,2],"n1":"x"}})", R"({"ctx":{"n0":[1,2],"n1":"x","n2":{"k":1}}})",
       R"({"{}":{"ctx":{"{}":{"n2":{"=":{"k":1}}}}}})"},
      // Arrays: one entry of many changed, grown, shrunk, or mostly changed.
      {R"([0,0,0,0,0])", R"([0,0,7,0,0])", R"({"[]":{"2":{"=":7}},"n":5})"},
      {R"(["a"])", R"(["a","b","c"])", R"({"[]":{"1":{"=":"b"},"2":{"=":"c"}},"n":3})"},
      {R"([1,2,3])", R"([1])", R"({"[]":{},"n":1})"},
      {R"([1,2,3])", R"([4,5,6])", R"({"=":[4,5,6]})"},
      {R"([{"a":1,"b":2},{"a":1}])", R"([{"a":1,"b":3},{"a":1}])", R"({"[]":{"0":{"{}":{"b":{"=":3}}}},"n":2})"},
      // Written forms that compare equal as numbers still differ.
      {R"({"x":1})", R"({"x":1.0})", R"({"{}":{"x":{"=":1.0}}})"},
      {R"({"x":0.0})", R"({"x":-0.0})", R"({"{}":{"x":{"=":-0.0}}})"},
      {R"({"x":null})", R"({"x":false})", nullptr},
      {R"({"x":[]})", R"({"x":{}})", R"({"{}":{"x":{"=":{}}}})"},
      {R"("Idle")", R"({"Finished":{"Completed":null}})", nullptr},
      {R"({"a":"é\u0000b"})", R"({"a":"é\u0000c"})", nullptr},
  };
  for (const Case& c : cases) {
    const Json from = patch_json(c.from);
    const Json to = patch_json(c.to);
    // An array is patched by index when few entries change: index 2 of five zeros becoming 7 gives
    // one entry with n 5. When all three of 1, 2, 3 change, the array is replaced whole.
    const Json patch = state_patch(from, to);
    if (c.patch) {
      EXPECT_EQ(core::write_sorted(patch), c.patch) << c.from << " -> " << c.to;
    }
    Json rebuilt = from;
    ASSERT_TRUE(apply_state_patch(rebuilt, patch)) << c.from << " -> " << c.to;
    EXPECT_EQ(core::write_sorted(rebuilt), core::write_sorted(to)) << c.from << " -> " << c.to;
    // The patch survives being stored as text.
    Json again = from;
    ASSERT_TRUE(apply_state_patch(again, patch_json(core::write_sorted(patch).c_str())));
    EXPECT_EQ(core::write_sorted(again), core::write_sorted(to));
  }
}

TEST(StatePatch, SignednessAloneIsNoChange) {
  // A count built in memory is signed; the same count read back is not.
  Json built = Json::object();
  built["n"] = static_cast<std::int64_t>(5);
  EXPECT_TRUE(same_json(built, patch_json(R"({"n":5})")));
  EXPECT_FALSE(same_json(patch_json(R"({"n":5})"), patch_json(R"({"n":5.0})")));
  // -1 and 18446744073709551615 have the same 64 bits, so a comparison that cast one side to
  // unsigned would take them for equal.
  EXPECT_FALSE(same_json(patch_json(R"({"n":-1})"), patch_json(R"({"n":18446744073709551615})")));
}

TEST(StatePatch, RefusesPatchesThatDoNotFit) {
  struct Case {
    const char* target;
    const char* patch;
  };
  // Besides wrong types the rows cover limits: with n 1, index 1 is already outside, 01x is not
  // wholly a number, and n 1000000000 is refused for a one-element array. An empty object is no
  // patch either; no change is spelled as {} holding an empty object.
  for (const Case& c : std::vector<Case>{
           {R"({})", R"(null)"},
           {R"({})", R"({})"},
           {R"({})", R"({"=":1,"n":2})"},
           {R"({})", R"({"?":1})"},
           {R"([1])", R"({"{}":{}})"},
           {R"({"a":1})", R"({"{}":{"a":{"{}":{}}}})"},
           {R"({"a":1})", R"({"{}":{},"-":"a"})"},
           {R"({"a":1})", R"({"{}":{},"x":[]})"},
           {R"({"a":1})", R"({"{}":[]})"},
           {R"([1])", R"({"[]":{"1":{"=":2}},"n":1})"},
           {R"([1])", R"({"[]":{"01x":{"=":2}},"n":1})"},
           {R"([1])", R"({"[]":{},"n":-1})"},
           {R"([1])", R"({"[]":{},"n":1000000000})"},
           {R"([1])", R"({"[]":{}})"},
           {R"({})", R"({"[]":{},"n":0})"},
       }) {
    Json target = patch_json(c.target);
    EXPECT_FALSE(apply_state_patch(target, patch_json(c.patch))) << c.target << " + " << c.patch;
  }
}

}  // namespace
}  // namespace kelno::run_core
