// The graph, lineage, as-of, run and fork statements: CAL text -> tree JSON
// (text form) and refusals, then end to end through the executor against a
// real memory holding a small graph, a fork and a derived grain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "case_names.hpp"
#include "cal/ast/ast_json.hpp"
#include "cal/exec/executor.hpp"
#include "cal/exec/result.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "cal/parser/parser.hpp"
#include "cal/statement_json.hpp"
#include "core/grain/event.hpp"
#include "core/grain/fact.hpp"
#include "memory_dir.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::cal {
namespace {

// 64 hex digits, the length of a full address. The parser accepts it without a grain of that
// address existing.
const std::string kHex(64, 'a');

using testing::statement_json;

// Used by both tables: the parse table compares tree text, and the end-to-end table compares the
// payload the executor returns.
struct Case {
  std::string text;
  std::string want;  // the tree's text form, or "ERROR " and the error text
};

class GraphStatementTree : public ::testing::TestWithParam<Case> {};

// The helper turns a refusal into text as well, so one comparison serves both the accepted and the
// refused statements.
TEST_P(GraphStatementTree, ParsesToTree) { EXPECT_EQ(statement_json(GetParam().text), GetParam().want); }

// Some rows pin how values are carried. A depth of 2.9 is cut to 2, while 0 is refused; a time of
// 0 is accepted, and 1e30 is held at the largest 64-bit integer. The relation list stays one
// string, empty part included, and repeated namespaces are kept in order. Keywords match in either
// case. Parts left out of the statement are left out of the tree, so defaults are not visible
// here.
INSTANTIATE_TEST_SUITE_P(
    Table, GraphStatementTree,
    ::testing::Values(
        Case{R"(RELATED "alice" VIA "knows")", R"({"kind":"related","start":"alice","relations":"knows"})"},
        Case{R"(RELATED "a" via "r1, ,r2" DIRECTION IN DEPTH 2.9 LIMIT 5 WHERE namespace IN ("x", "y", "x"))",
             R"({"kind":"related","start":"a","relations":"r1, ,r2","direction":"in","depth":2,"limit":5,)"
             R"("namespaces":["x","y","x"]})"},
        Case{R"(RELATED "a" VIA "r" DIRECTION Both)",
             R"({"kind":"related","start":"a","relations":"r","direction":"both"})"},
        Case{R"(RELATED "a" VIA "r" DIRECTION sideways)",
             "ERROR CAL-E002: Unexpected token: expected out, in, or both, found sideways"},
        Case{R"(RELATED "a" "r")",
             "ERROR CAL-E002: Unexpected token: expected VIA, found \"r\""},
        Case{R"(RELATED "a" VIA "r" DEPTH 0)",
             "ERROR CAL-E002: Unexpected token: expected a positive number after DEPTH, found 0"},
        Case{R"(RELATED "a" VIA "r" WHERE namespace IN ("org.*"))",
             "ERROR CAL-E002: Unexpected token: expected an exact namespace name, found org.*"},
        Case{R"(RELATED "a" VIA "r" WHERE namespace IN (3))",
             "ERROR CAL-E002: Unexpected token: expected a quoted namespace name, found Number { value: 3.0 }"},
        Case{R"(RELATED "a" VIA "r" WHERE subject = "x")",
             "ERROR CAL-E002: Unexpected token: expected namespace, found subject"},
        Case{R"(NOVELTY "tea time" RELATION "likes" SUBJECT "alice" LIMIT 3)",
             R"({"kind":"novelty","text":"tea time","subject":"alice","relation":"likes","limit":3})"},
        Case{R"(ENTITY "alice" RELATION "city" AT 0)",
             R"({"kind":"entity_at","subject":"alice","relation":"city","at_ms":0})"},
        Case{R"(ENTITY "alice" relation "city" at 1e30 AXIS KNOWLEDGE WHERE namespace IN ("a"))",
             R"({"kind":"entity_at","subject":"alice","relation":"city","at_ms":9223372036854775807,)"
             R"("axis":"knowledge","namespaces":["a"]})"},
        Case{R"(ENTITY "alice" RELATION "city" AT "now")",
             "ERROR CAL-E002: Unexpected token: expected a point in time (epoch milliseconds), found \"now\""},
        Case{R"(ENTITY "alice" RELATION "city" AT 5 AXIS past)",
             "ERROR CAL-E002: Unexpected token: expected world or knowledge, found past"},
        Case{"DERIVED FROM sha256:" + kHex, R"({"kind":"derived_from","hash":")" + kHex + R"("})"},
        Case{R"(RUN TRACE "run-1" LIMIT 5)", R"({"kind":"run_trace","run_id":"run-1","limit":5})"},
        Case{"RUNS TOUCHING sha256:" + kHex + " DEPTH 3",
             R"({"kind":"runs_touching","hash":")" + kHex + R"(","depth":3})"},
        Case{"RUNS sha256:" + kHex,
             "ERROR CAL-E002: Unexpected token: expected TOUCHING, found sha256:" + kHex},
        Case{"SHOW FORKS", R"({"kind":"show_forks"})"},
        Case{"show forks", R"({"kind":"show_forks"})"},
        Case{"SHOW TABLES", "ERROR CAL-E002: Unexpected token: expected GRANTS or FORKS, found TABLES"}),
    testing::case_name<Case>);

// Errors are compared by their leading text: the hint and position that
// follow are the parser's general business.
TEST(GraphStatementTreeErrors, CarryTheirHints) {
  // The VIA keyword is missing. The error carries the spelling of the whole statement as its hint,
  // so a caller can correct the text from the message alone.
  auto q = parse_with_params(R"(RELATED "a" "r")");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().hint(),
            "the graph walk is spelled RELATED \"<start>\" VIA \"<r1,r2>\" [DIRECTION out|in|both] [DEPTH <n>] "
            "[LIMIT <n>]");
  // The namespace list takes exact names, so a trailing star is refused at parsing and does not
  // widen the scope.
  auto star = parse_with_params(R"(ENTITY "a" RELATION "r" AT 1 WHERE namespace IN ("a*"))");
  ASSERT_FALSE(star.has_value());
  EXPECT_THAT(star.error().hint().value_or(""), ::testing::HasSubstr("never a prefix scope"));
}

// The caller chooses the timestamp, because the end-to-end test finds one of its grains again by
// that value.
core::Fact fact(std::string s, std::string p, std::string o, std::int64_t at) {
  core::Fact f(std::move(s), std::move(p), std::move(o));
  f.common().created_at = at;
  f.common().namespace_ = "shared";
  return f;
}

// The payload of one statement, as the host sees it.
std::string run(const CalExecutor& exec, const KelnoFacade& facade, const std::string& text) {
  // Failures get the same "ERROR " prefix as in the parse table, so a case can expect a payload or
  // a refusal in the same field.
  auto r = exec.execute(text, facade);
  if (!r) return "ERROR " + r.error().to_string();
  return payload_json(r->payload);
}

TEST(GraphStatementsEndToEnd, EachStatementAgainstAMemory) {
  testing_support::MemoryDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "shared", std::nullopt);
  // Writes through the store and not through the facade's own add, and returns the address as hex
  // for use in the expected texts. A failed add is recorded and gives an empty string.
  auto add = [&](const core::AddableDyn& g) {
    auto h = facade->with_store([&](store::Kelno& s) { return store::add(s, g); });
    EXPECT_TRUE(h.has_value());
    return h ? h->to_hex() : std::string();
  };
  // Three edges: alice to bob, bob to carol, and bob back to alice. The last one closes a loop
  // that the walk has to survive.
  add(fact("alice", "knows", "bob", 1000));
  add(fact("bob", "knows", "carol", 1001));
  add(fact("bob", "knows", "alice", 1002));
  const std::string a = add(fact("alice", "city", "paris", 2000));
  // Shares subject and relation with the paris fact and is newer, so it takes over as the current
  // city.
  const std::string b = add(fact("alice", "city", "rome", 3000));
  core::Fact summary = fact("alice", "summary", "travels", 4000);
  // Links the summary to the rome fact by address, which is what the lineage query looks for.
  summary.common().derived_from = b;
  const std::string derived = add(summary);
  // A second head of (alice, city): the fork a replica's concurrent write leaves.
  ASSERT_TRUE(facade
                  ->with_store([&](store::Kelno& s) {
                    // Copies the paris fact back into the heads table, picking it by its timestamp
                    // of 2000. No other fact here may use that time, or it would become an extra
                    // head as well.
                    return s.db().execute(
                        "INSERT INTO heads(ns,s,p,seq,hash,created_at) SELECT ns,s,p,seq,hash,created_at FROM grains "
                        "WHERE created_at = 2000",
                        {});
                  })
                  .has_value());

  CalExecutor exec(CalExecutorConfig{});
  // From alice, the default depth reaches carol through bob, and the loop does not list alice as
  // her own relative; depth 1 stops at bob. Walking inwards from carol gives bob, then alice. An
  // unknown start, an unknown run and a namespace without the entity are answered with empty lists
  // or a null grain, not with errors. An address of 63 digits is one short and is refused.
  const std::vector<Case> cases = {
      {R"(RELATED "alice" VIA "knows")", R"({"type":"related_entities","start":"alice","entities":["bob","carol"]})"},
      {R"(RELATED "alice" VIA "knows" DEPTH 1)", R"({"type":"related_entities","start":"alice","entities":["bob"]})"},
      {R"(RELATED "carol" VIA "knows" DIRECTION in WHERE namespace IN ("shared", "other"))",
       R"({"type":"related_entities","start":"carol","entities":["bob","alice"]})"},
      {R"(RELATED "nobody" VIA "knows")", R"({"type":"related_entities","start":"nobody","entities":[]})"},
      {"SHOW FORKS", R"({"type":"forks","forks":[{"heads":[")" + b + R"(",")" + a +
                         R"("],"namespace":"shared","relation":"city","subject":"alice"}]})"},
      {"ENTITY \"alice\" RELATION \"city\" AT 5000 WHERE namespace IN (\"elsewhere\")",
       R"({"type":"entity_at","grain":null,"axis":"world","at_ms":5000})"},
      {"RUNS TOUCHING sha256:" + std::string(63, 'a'), "ERROR CAL-E015: Invalid hash \"" + std::string(63, 'a') + "\""},
      {R"(RUN TRACE "nope")", R"({"type":"run_trace","run_id":"nope","trace":{"produced":[],"recorded":[]}})"},
  };
  // The statement is printed with a mismatch, since all rows share this one check.
  for (const Case& c : cases) EXPECT_EQ(run(exec, *facade, c.text), c.want) << c.text;

  // A fork of A by B marks each head with the other.
  const std::string marked = run(exec, *facade, R"(RECALL facts WHERE subject = "alice" WITH contradiction_detection)");
  // Both addresses have to appear as the contesting side. Finding only one would mean that the
  // mark was set in a single direction.
  EXPECT_THAT(marked, ::testing::HasSubstr(R"("contested_by":[")" + a + R"("])"));
  EXPECT_THAT(marked, ::testing::HasSubstr(R"("contested_by":[")" + b + R"("])"));

  // Asks for what was derived from the rome fact. The start and the end of the answer are compared
  // and the fields between them are left open, so the check rests on the summary's address and
  // type.
  const std::string lineage = run(exec, *facade, "DERIVED FROM sha256:" + b);
  EXPECT_THAT(lineage, ::testing::StartsWith(R"({"type":"derived_from","hash":")" + b + R"(","grains":[{"fields":)"));
  EXPECT_THAT(lineage, ::testing::HasSubstr(R"("hash":")" + derived + R"(","type":"fact"})"));
  const std::string as_of = run(exec, *facade, R"(ENTITY "alice" RELATION "city" AT 2500)");
  EXPECT_THAT(as_of, ::testing::HasSubstr(R"("axis":"world","at_ms":2500)"));
  EXPECT_THAT(as_of, ::testing::HasSubstr(R"("object":"rome")")) << as_of;
}

}  // namespace
}  // namespace kelno::cal
