// The statement, condition and payload nodes define their own assignments
// (a copy assignment is a copy and then a move). Each must leave the target
// holding exactly the source's value, whichever alternatives the two held,
// and a self copy must keep the value.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cal/ast/ast_json.hpp"
#include "cal/parser/parser.hpp"
#include "cal/payload/result_payload.hpp"

namespace kelno::cal {
namespace {

// Assigns sample nodes over one another and compares the text each renders to, so no equality
// operator on the nodes is needed. Statements come from parsing CAL text, conditions are copied
// out of parsed RECALL statements, and payloads are filled in by hand. All three kinds go through
// one template, which picks the matching renderer by overload.
CalStatement parsed(const std::string& text) {
  auto q = parse_with_params(text);
  EXPECT_TRUE(q.has_value()) << text;
  // EXPECT_TRUE records the failure without stopping, so a value must still be returned. An empty
  // RecallStmt keeps the std::get in where_of from throwing after a failed parse.
  return q ? std::move(q->statement) : CalStatement{RecallStmt{}};
}

// Takes RECALL texts only, since std::get throws for another alternative. The condition is
// returned as a copy because `recall` refers into the local `s`.
Condition where_of(const std::string& text) {
  auto s = parsed(text);
  const auto& recall = std::get<RecallStmt>(s.node);
  EXPECT_TRUE(recall.where_clause.has_value()) << text;
  return recall.where_clause ? recall.where_clause->condition : Condition{};
}

std::string text_of(const CalStatement& s) { return to_json_text(s); }
std::string text_of(const Condition& c) { return to_json_text(c); }
std::string text_of(const shaping::CalResultPayload& p) { return shaping::to_compact_text(p); }

// Every ordered pair of values, the same alternative and others among them.
template <class T>
void check_assignments(const std::vector<T>& values) {
  for (const T& source : values) {
    // Rendered before any assignment, so a source changed by a later copy shows up as a
    // difference.
    const std::string want = text_of(source);
    for (const T& start : values) {
      T copied = start;
      copied = source;
      EXPECT_EQ(text_of(copied), want) << "copy of " << want << " over " << text_of(start);
      EXPECT_EQ(text_of(source), want) << "a copy changed its source";

      T moved = start;
      // The move takes from a copy, because `source` is still needed for the remaining starts.
      T from = source;
      moved = std::move(from);
      EXPECT_EQ(text_of(moved), want) << "move of " << want << " over " << text_of(start);
    }
    T self = source;
    // Going through a reference avoids a literal `self = self`, which compilers may warn about.
    const T& alias = self;
    self = alias;
    EXPECT_EQ(text_of(self), want) << "self copy";
  }
}

TEST(NodeAssignment, StatementsOfEveryShape) {
  // Six values give 36 ordered pairs. The two plain RECALLs share an alternative but differ in
  // content, so assignment within one alternative is covered too.
  check_assignments(std::vector<CalStatement>{
      parsed("RECALL facts WHERE subject = \"alice\" AND confidence >= 0.5 LIMIT 3"),
      parsed("RECALL facts ABOUT \"tea\" RECENT 4"),
      parsed("EXISTS facts WHERE subject = \"bob\""),
      parsed("EXPLAIN RECALL facts WHERE relation = \"likes\""),
      parsed("ADD fact SET subject = \"a\" SET relation = \"b\" SET object = \"c\" BECAUSE \"r\""),
      parsed("BATCH { RECALL facts; EXISTS facts }"),
  });
}

TEST(NodeAssignment, ConditionsOfEveryShape) {
  check_assignments(std::vector<Condition>{
      where_of("RECALL facts WHERE subject = \"alice\""),
      where_of("RECALL facts WHERE subject IN (\"a\", \"b\") OR NOT relation = \"x\""),
      where_of("RECALL facts WHERE object IS NULL"),
      where_of("RECALL facts WHERE subject CONTAINS \"li\" AND (confidence > 0.2 OR object IS NOT NULL)"),
  });
}

TEST(NodeAssignment, PayloadsOfEveryShape) {
  shaping::payload::Grains grains;
  shaping::CalGrainResult grain;
  grain.hash = std::string(64, 'a');
  grain.grain_type = "fact";
  grain.fields = core::Json{{"subject", "alice"}};
  grains.grains.push_back(grain);
  // Initializer list elements are const, so the vector copies them, even the one `grains` was
  // moved into.
  check_assignments(std::vector<shaping::CalResultPayload>{
      shaping::payload::Exists{true, std::string(64, 'b')},
      shaping::payload::Exists{false, std::string(64, 'c')},
      std::move(grains),
      shaping::payload::Unsupported{"SHOW", "not here"},
      shaping::payload::Purged{.count = 7},
  });
}

}  // namespace
}  // namespace kelno::cal
