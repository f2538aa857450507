/*
 * Drives proposal text through BorrowedSubstrate and checks both what it reports as created and
 * what the memory holds afterwards. Text goes in through execute_cal, or through execute_proposal
 * when a start time and a rerun flag matter, and the tests then read the store through facade_, so
 * a wrong report and a wrong write show up separately. Text that fails must leave the memory as it
 * was, whether it fails its check or part way through running. The definition tests take undo text
 * from definition_inverse while the old definition is still stored, because the inverse is built
 * from it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cal/parser/parser.hpp"
#include "loop/records/loop_cal.hpp"
#include "loop_adapter/proposal_cal.hpp"
#include "store/recall/grain_lookup.hpp"
#include "substrate_fixture.hpp"

namespace kelno::loop_adapter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::SubstrateTest;

class ProposalCalTest : public SubstrateTest {
 protected:
  // A failed result is recorded as a test failure and then read as an empty list, so a test that
  // expects no hashes still fails on an error. The check is EXPECT because gtest's ASSERT cannot
  // be used in a function that returns a value.
  std::vector<std::string> created(const LoopResult<std::vector<core::Json>>& r) {
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    std::vector<std::string> out;
    if (r) {
      for (const auto& o : *r) out.push_back(o.at("hash").get<std::string>());
    }
    return out;
  }
  // Looks up the current value in namespace "team", the one fact_fields writes to. A failed read,
  // a subject with no head and an object that is not text all come back as nullopt.
  std::optional<std::string> object_of(std::string_view s, std::string_view p) {
    auto head = facade_->with_store([&](store::Kelno& k) { return store::latest(k, "team", s, p); });
    if (!head || !*head) return std::nullopt;
    auto o = (*head)->get_str("object");
    return o ? std::optional<std::string>(std::string(*o)) : std::nullopt;
  }
  // The hash is dereferenced unchecked, so hex must be a well-formed grain hash, such as one
  // returned by created or fact.
  bool stored(const std::string& hex) {
    return facade_->with_store([&](store::Kelno& k) { return store::get(k, *core::Hash::from_hex(hex)); }).has_value();
  }
};

// The relation is fixed to "is", so a test finds the grain again with object_of(s, "is").
core::Json fact_fields(const std::string& s, const std::string& o) {
  return core::Json{{"subject", s}, {"relation", "is"}, {"object", o}, {"namespace", "team"}};
}

TEST_F(ProposalCalTest, RunsTheLinesTheLoopWrites) {
  // Seeded before the run because the supersede line has to name the hash of a stored grain.
  const auto old = fact("team", "b", "is", "1");
  BorrowedSubstrate sub(*facade_);
  // The separators mix a CRLF, an empty line, leading blanks and a final newline. None of them may
  // count as a line of its own, so exactly two grains come out.
  const std::string text = loop::cal_add("fact", fact_fields("a", "x")) + "\r\n\n  " +
                           loop::cal_supersede(old, "fact", fact_fields("b", "2")) + "\n";
  auto made = created(sub.execute_cal(text));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(object_of("a", "is"), "x");
  EXPECT_EQ(object_of("b", "is"), "2");
  EXPECT_THAT(created(sub.execute_cal("  \n\n")), IsEmpty());
  // Keywords in any ASCII case.
  EXPECT_EQ(created(sub.execute_cal("add fact " + core::Json(fact_fields("c", "y")).dump())).size(), 1u);
  // Hashes come back in line order, so made[0] is the grain of the ADD line for "a".
  ASSERT_TRUE(sub.execute_cal("Forget " + made[0]).has_value());
  EXPECT_FALSE(stored(made[0]));
}

TEST_F(ProposalCalTest, RefusalsTable) {
  // A stored grain gives the FORGET and BATCH rows a hash that exists, so they are refused for
  // their form and not for a missing grain. Its value is read again at the end to show that no row
  // touched it.
  const auto some = fact("team", "a", "is", "1");
  BorrowedSubstrate sub(*facade_);
  struct Case {
    std::string cal;
    std::string execute_error;   // prefix
    std::string validate_error;  // prefix; empty: validates
  };
  // The two prefixes tell a call that failed in the substrate from CAL the substrate does not
  // take. The malformed FORGET rows give the first when executed and the second when validated,
  // which is why a case holds two expected errors.
  const std::string e1 = "LOP-E001 substrate call failed: ";
  const std::string e2 = "LOP-E002 CAL not supported by substrate: ";
  const std::vector<Case> cases = {
      {"FORGET " + some + " " + some, e1 + "FMT-E001", e2 + "loop FORGET takes a single grain hash: FORGET"},
      {"FORGET WHERE subject = \"a\"", e1 + "FMT-E001", e2 + "loop FORGET takes a single grain hash: FORGET"},
      {"PURGE OLDER THAN 90d BECAUSE \"x\"",
       e2 + "destructive CAL beyond FORGET <hash> is not executable through the loop substrate: PURGE",
       e2 + "destructive CAL beyond FORGET <hash> is not executable through the loop substrate: PURGE"},
      {"BATCH { RECALL facts; FORGET sha256:" + some + " }",
       e2 + "destructive CAL beyond FORGET <hash> is not executable through the loop substrate: BATCH",
       e2 + "destructive CAL beyond FORGET <hash> is not executable through the loop substrate: BATCH"},
      {"RECALL facts WHERE", e2 + "CAL-E", e2 + "CAL-E"},
      // The loop's own lines are read by the CAL parser too.
      {"ADD fact", e2 + "CAL-E019", e2 + "CAL-E019"},
      {R"(ADD {"a":1})", e2 + "CAL-E", e2 + "CAL-E"},
      {"ADD fact {", e2 + "CAL-E002", e2 + "CAL-E002"},
      {"ADD fact {} x", e2 + "CAL-E", e2 + "CAL-E"},
      {R"(ADD fact {"a":1,"a":2})", e2 + "CAL-E002", e2 + "CAL-E002"},
  };
  // Each text is executed first and validated after, on the same substrate, so a refused execution
  // must not disturb the later check.
  for (const auto& c : cases) {
    auto ran = sub.execute_cal(c.cal);
    ASSERT_FALSE(ran.has_value()) << c.cal;
    EXPECT_THAT(ran.error().to_string(), StartsWith(c.execute_error)) << c.cal;
    auto checked = sub.validate_cal(c.cal);
    if (c.validate_error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.cal << ": " << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.cal;
      EXPECT_THAT(checked.error().to_string(), StartsWith(c.validate_error)) << c.cal;
    }
  }
  EXPECT_EQ(object_of("a", "is"), "1");
}

// A line holds a whole grain, so it may be longer than CAL's own bound
// for a statement.
TEST_F(ProposalCalTest, ALongLineOfTheLoopStillRuns) {
  BorrowedSubstrate sub(*facade_);
  core::Json fields = fact_fields("long", std::string(70000, 'x'));
  const std::string line = loop::cal_add("fact", fields);
  // Guards the premise: if the bound were raised above the length of this line, the test would
  // pass without showing anything.
  ASSERT_GT(line.size(), cal::kMaxQueryBytes);
  EXPECT_EQ(created(sub.execute_cal(line)).size(), 1u);
  // All 70000 characters come back, so the value was neither cut nor split at the bound.
  EXPECT_EQ(object_of("long", "is")->size(), 70000u);
}

TEST_F(ProposalCalTest, NothingRunsWhenALineFailsItsCheck) {
  BorrowedSubstrate sub(*facade_);
  // Two good lines stand before the one that does not parse, so running line by line without
  // checking the whole text first would reach both ADDs.
  const std::string text = loop::cal_add("fact", fact_fields("a", "x")) + "\n" +
                           loop::cal_add("fact", fact_fields("b", "y")) + "\nRECALL facts WHERE";
  auto ran = sub.execute_cal(text);
  ASSERT_FALSE(ran.has_value());
  EXPECT_THAT(ran.error().to_string(), StartsWith("LOP-E002 CAL not supported by substrate: CAL-E"));
  EXPECT_EQ(object_of("a", "is"), std::nullopt);
  EXPECT_EQ(object_of("b", "is"), std::nullopt);
}

TEST_F(ProposalCalTest, ALineFailingWhileRunningUndoesEarlierLines) {
  const auto old = fact("team", "b", "is", "1");
  BorrowedSubstrate sub(*facade_);
  // The third line names a grain nobody stored: it fails only when it runs.
  const std::string text = loop::cal_add("fact", fact_fields("a", "x")) + "\n" +
                           loop::cal_supersede(old, "fact", fact_fields("b", "2")) + "\n" +
                           loop::cal_supersede(std::string(64, '0'), "fact", fact_fields("c", "3"));
  // All three lines parse, so the check lets the text through and the first two have already
  // written when the third fails. That makes this the undo path, unlike the test above, where the
  // check stops the text.
  auto ran = sub.execute_cal(text);
  ASSERT_FALSE(ran.has_value());
  EXPECT_THAT(ran.error().to_string(), HasSubstr("MEM-E001"));
  EXPECT_EQ(object_of("a", "is"), std::nullopt);
  // The supersede was undone by restoring the old value.
  EXPECT_EQ(object_of("b", "is"), "1");
}

TEST_F(ProposalCalTest, OnlyWritesCountAsCreated) {
  fact("team", "a", "is", "1");
  BorrowedSubstrate sub(*facade_);
  // A read reports nothing, so a rollback never forgets what it only read.
  EXPECT_THAT(created(sub.execute_cal("RECALL facts")), IsEmpty());
  // REMEMBER is not one of the loop's own line forms, yet the grain it stores is reported like
  // that of an ADD.
  EXPECT_EQ(created(sub.execute_cal("REMEMBER \"the sky is blue\"")).size(), 1u);
}

// An apply run again after a crash runs its proposal again: each line of
// the loop's own finds what the first run stored, and the memory ends as
// one run leaves it, the same grains named as created.
TEST_F(ProposalCalTest, AProposalRunAgainForAnApplyDoesNoLineTwice) {
  const auto old = fact("team", "b", "is", "1");
  const auto doomed = fact("team", "d", "is", "gone");
  BorrowedSubstrate sub(*facade_);
  // One line of each kind: an ADD, a supersede, a FORGET and a definition. The ADD and the
  // supersede store new grains that are reported, so two hashes are expected from four lines.
  const std::string text = loop::cal_add("fact", fact_fields("a", "x")) + "\n" +
                           loop::cal_supersede(old, "fact", fact_fields("b", "2")) + "\nFORGET " + doomed +
                           "\nDEFINE QUERY \"q\" AS { RECALL facts LIMIT 1 }";
  // The first member is the apply's start in epoch milliseconds, and the second says whether the
  // proposal is being run again.
  const loop::ProposalRun first{1700000000000, false};
  auto made = created(sub.execute_proposal(text, first));
  ASSERT_EQ(made.size(), 2u);
  // Counts rows of the grains table itself, because object_of sees just the current head and would
  // miss a duplicate grain behind it.
  auto count = [&] {
    return facade_->with_store([](store::Kelno& k) { return k.db().query("SELECT COUNT(*) FROM grains", {}); })
        ->front()
        .integer(0);
  };
  const auto grains = count();
  // The ADD line's grain took the apply's start as its time.
  auto added = facade_->with_store([&](store::Kelno& k) { return store::get(k, *core::Hash::from_hex(made[0])); });
  ASSERT_TRUE(added);
  EXPECT_EQ(added->get_i64("created_at"), 1700000000000);

  // The start is the same as in the first run, so the ADD line again asks for a grain with
  // created_at 1700000000000.
  const loop::ProposalRun again{1700000000000, true};
  // The same hashes must come back in the same order, although by now "b" is already superseded
  // and the doomed grain already gone. Either would be an error if the lines were simply run anew.
  EXPECT_EQ(created(sub.execute_proposal(text, again)), made);
  EXPECT_EQ(count(), grains);
  EXPECT_EQ(object_of("b", "is"), "2");
  EXPECT_FALSE(stored(doomed));
  // A first run that meets a FORGET of nothing stored still fails.
  auto forgotten = sub.execute_proposal("FORGET " + doomed, first);
  // The same FORGET was accepted in the rerun, so the flag alone decides whether a missing grain
  // counts as work already done.
  ASSERT_FALSE(forgotten.has_value());
  EXPECT_THAT(forgotten.error().to_string(), HasSubstr("MEM-E001"));
}

// A statement line that writes, and that a second run could not tell done
// from not done, is refused when an apply runs again, before any line runs.
TEST_F(ProposalCalTest, ARunAgainRefusesAWriteItCannotRecognise) {
  BorrowedSubstrate sub(*facade_);
  const std::string text = loop::cal_add("fact", fact_fields("a", "x")) + "\nREMEMBER \"the sky is blue\"";
  // The ADD line could be recognised in a rerun but the REMEMBER line cannot, and that one line is
  // enough to refuse the whole text. Since "a" is absent afterwards, the refusal left nothing of
  // the ADD.
  auto ran = sub.execute_proposal(text, loop::ProposalRun{1700000000000, true});
  ASSERT_FALSE(ran.has_value());
  EXPECT_THAT(ran.error().to_string(),
              HasSubstr("LOP-E020 illegal lifecycle transition: approved -> applied: this apply was cut short"));
  EXPECT_EQ(object_of("a", "is"), std::nullopt);
  // Run once, it runs.
  EXPECT_EQ(created(sub.execute_proposal(text, loop::ProposalRun{1700000000000, false})).size(), 2u);
}

// The keyword ends at the first white space and the rest starts after the whole run of it, so
// "FORGET\t  abc" gives "abc". With no white space the rest is empty.
TEST(SplitKeywordTest, Table) {
  EXPECT_EQ(split_keyword("ADD fact {}"), (std::pair<std::string_view, std::string_view>{"ADD", "fact {}"}));
  EXPECT_EQ(split_keyword("FORGET\t  abc"), (std::pair<std::string_view, std::string_view>{"FORGET", "abc"}));
  EXPECT_EQ(split_keyword("RECALL"), (std::pair<std::string_view, std::string_view>{"RECALL", ""}));
  // The no-break space takes two bytes in UTF-8, and both must be skipped for the rest to begin at
  // "b".
  EXPECT_EQ(split_keyword("A\u00a0b"), (std::pair<std::string_view, std::string_view>{"A", "b"}));
}

TEST(CollectHashesTest, DepthFirstInKeyOrder) {
  std::vector<std::string> out;
  // Keys are walked as "a", "hash", "z", whatever their order in the text. Under "a" the new_hash
  // "1" is taken and the numeric hash 2 is passed over, then come the top-level "2" and the nested
  // "3".
  collect_hashes(core::Json::parse(R"({"z":{"hash":"3"},"a":[{"new_hash":"1"},{"hash":2}],"hash":"2"})"), out);
  EXPECT_THAT(out, ElementsAre("1", "2", "3"));
}

class InverseTest : public SubstrateTest {};

TEST_F(InverseTest, DefinitionInverses) {
  BorrowedSubstrate sub(*facade_);
  // One parameter has no default and the other has one containing quotes, so the inverse must keep
  // the first bare and escape the second.
  std::vector<cal::QueryParam> params = {{"a", std::nullopt}, {"b", cal::Value::string("x \"y\"")}};
  ASSERT_TRUE(facade_->define_query("q1", "RECALL facts LIMIT 5", std::string("the \"main\" one"), params).has_value());

  // The new line declares just $a and has another body. The expected inverse shows that it
  // supplies no more than the name, while parameters, description and body come from the stored
  // q1. Leading blanks and lower-case keywords are accepted.
  auto inverse = sub.definition_inverse("  define query \"q1\"($a) AS { RECALL facts }");
  ASSERT_TRUE(inverse.has_value());
  EXPECT_EQ(*inverse,
            "DEFINE QUERY \"q1\"($a, $b = \"x \\\"y\\\"\") DESCRIPTION \"the \\\"main\\\" one\" AS { RECALL facts LIMIT "
            "5 }");
  // The inverse itself is a line the parser reads back to the same definition.
  ASSERT_TRUE(sub.execute_cal(*inverse).has_value());
  auto back = facade_->get_query("q1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->description, std::optional<std::string>("the \"main\" one"));
  ASSERT_EQ(back->params.size(), 2u);
  EXPECT_TRUE(back->params[1].default_value.has_value());

  // Nothing is stored under this name, so undoing the definition means dropping it. A line that
  // defines nothing, as in the next check, has no inverse at all.
  EXPECT_EQ(sub.definition_inverse("DEFINE QUERY \"fresh\" AS { RECALL facts }"), "DROP QUERY \"fresh\"");
  EXPECT_EQ(sub.definition_inverse("RECALL facts"), std::nullopt);
  EXPECT_EQ(sub.definition_inverse("DEFINE TEMPLATE \"new_tpl\" AS \"x\""), "DROP TEMPLATE \"new_tpl\"");
}

TEST_F(InverseTest, TemplateInverseKeepsParentAndTypes) {
  BorrowedSubstrate sub(*facade_);
  auto made = sub.execute_cal("DEFINE TEMPLATE \"t1\" DESCRIPTION \"say \\\"hi\\\"\" FOR fact, event AS \"- {{subject}}\"");
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  auto before = facade_->get_template("t1");
  ASSERT_TRUE(before.has_value());
  // Must be taken before the next DEFINE runs: afterwards the stored template would be "other" and
  // the inverse would restore that.
  auto inverse = sub.definition_inverse("DEFINE TEMPLATE \"t1\" AS \"other\"");
  ASSERT_TRUE(inverse.has_value());
  // This definition has no DESCRIPTION and no FOR clause, so the comparisons below hold only if
  // the inverse carries both itself.
  ASSERT_TRUE(sub.execute_cal("DEFINE TEMPLATE \"t1\" AS \"other\"").has_value());
  ASSERT_TRUE(sub.execute_cal(*inverse).has_value()) << *inverse;
  auto after = facade_->get_template("t1");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->source, before->source);
  EXPECT_EQ(after->description, before->description);
  EXPECT_EQ(after->grain_types, before->grain_types);
  EXPECT_EQ(after->parent, before->parent);
}

}  // namespace
}  // namespace kelno::loop_adapter
