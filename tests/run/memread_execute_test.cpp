/*
 * Runs pinned memory-read declarations against a small store and compares the outcome, and the
 * record kept of it, with exact text. The fixture stores three facts in the namespace sales; run()
 * executes one declaration and flattens its result into one line, so a test can state output,
 * record, cause and message together. The tests cover the four kinds of read (recall, entity_at,
 * related and query), then the borders of the run's namespace, store failures, bound rights, and
 * the lookup of operands in the node's input.
 */
#include <gtest/gtest.h>

#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "cal/memory_dir.hpp"
#include "cal/present/query_registry.hpp"
#include "core/grain/fact.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run/memread/execute.hpp"
#include "store/fault_db.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::run::memread {
namespace {

using core::Json;
using run_core::EffectOutcome;
using run_core::FailCause;

// Dereferences unchecked: a typing error in a test's JSON is not reported as a parse error.
Json json(std::string_view text) { return *core::parse_json(text); }

class MemRead : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = dir_.open("m.db");
    // Has to happen before the store is moved into the facade. The lambda keeps its own shared
    // pointer to the plan, so a fault armed later through faults_ reaches the database underneath.
    store->wrap_db([plan = faults_](std::unique_ptr<store::Db> inner) {
      return std::make_unique<store::FaultDb>(std::move(inner), plan);
    });
    facade_ = cal::KelnoFacade::with_session(std::move(store), "sales", "alice");
    // The three facts share subject and relation and differ in object and time: tea 0 at 1000, tea
    // 1 at 1001 and tea 2 at 1002.
    for (int i = 0; i < 3; ++i) {
      core::Fact f("u1", "likes", "tea " + std::to_string(i));
      f.common().namespace_ = "sales";
      f.common().created_at = 1000 + i;
      f.common().valid_from = 1000 + i;
      auto h = facade_->with_store([&](store::Kelno& s) { return store::add(s, f); });
      ASSERT_TRUE(h) << h.error().to_string();
      // hashes_[i] belongs to "tea i", which lets a test name the exact grain it expects.
      hashes_.push_back(h->to_hex());
    }
  }

  // "ok <output> <record>" or "fail <cause> <message>".
  std::string run(std::string_view decl, std::string_view input = "{}") {
    // The run's namespace is fixed to sales here; the namespace inside a declaration is what the
    // tests vary.
    ReadResult r = execute(*facade_, "sales", json(decl), json(input));
    if (const auto* ok = std::get_if<EffectOutcome::Success>(&r.outcome.value)) {
      EXPECT_TRUE(r.record);
      // The bytes charged to the journal must equal the length of the sorted output text, so
      // output and accounting cannot drift apart.
      EXPECT_EQ(ok->usage.journal_bytes, core::write_sorted(ok->value).size());
      return "ok " + core::write_sorted(ok->value) + " " + core::write_sorted(r.record.value_or(Json()));
    }
    // std::get throws if the outcome is neither success nor failure, which fails the test instead
    // of hiding a third kind.
    const auto& f = std::get<EffectOutcome::Failure>(r.outcome.value);
    // A failed read keeps no record, and its journal size is the length of its message.
    EXPECT_FALSE(r.record);
    EXPECT_EQ(f.journal_bytes, f.detail.size());
    return "fail " + std::string(run_core::fail_cause_name(f.cause)) + " " + f.detail;
  }

  cal::testing_support::MemoryDir dir_;
  // Created with the fixture, so the plan exists before SetUp captures it.
  std::shared_ptr<store::FaultPlan> faults_ = std::make_shared<store::FaultPlan>();
  std::shared_ptr<cal::KelnoFacade> facade_;
  std::vector<std::string> hashes_;
};

TEST_F(MemRead, RecallKeepsKGrainsAndRecordsThem) {
  // Three facts match u1, but k is 2, so two must come back. The subject is taken from the input
  // through the pointer /who.
  const std::string out = run(R"({"op":"recall","ns":"sales","into":"facts","subject_from":"/who","k":2})",
                              R"({"who":"u1"})");
  ASSERT_TRUE(out.starts_with("ok {\"facts\":[{\"fields\":")) << out;
  // Output and record are joined by a space, and sorted keys put grains first in a recall record,
  // so this text marks where the record begins.
  const auto record_at = out.find(" {\"grains\":[");
  ASSERT_NE(record_at, std::string::npos) << out;
  const Json record = json(out.substr(record_at + 1));
  EXPECT_EQ(record["grains"].size(), 2u);
  EXPECT_EQ(record["k"], 2);
  // A relation that was not asked for is recorded as null, while a missing `at` leaves no key at
  // all.
  EXPECT_TRUE(record["relation"].is_null());
  EXPECT_FALSE(record.contains("at"));
}

TEST_F(MemRead, RecallThatFindsNothingStoresTwelveBytes) {
  ReadResult r = execute(*facade_, "sales", json(R"({"op":"recall","ns":"sales","into":"facts","subject":"nobody","k":16})"),
                         json("{}"));
  const auto& ok = std::get<EffectOutcome::Success>(r.outcome.value);
  EXPECT_EQ(core::write_sorted(ok.value), R"({"facts":[]})");
  // {"facts":[]} has 12 characters: two braces, seven for the quoted name, a colon and two
  // brackets. Finding nothing is a success, not a failure.
  EXPECT_EQ(ok.usage.journal_bytes, 12u);
}

TEST_F(MemRead, EntityAtFoundAndNotFound) {
  const std::string found =
      run(R"({"op":"entity_at","ns":"sales","into":"e","subject":"u1","relation":"likes","at":5000,"axis":"KNOWLEDGE"})");
  EXPECT_TRUE(found.starts_with("ok {\"e\":{\"found\":true,\"grain\":{")) << found;
  // The axis is accepted in capitals and recorded as it was written.
  EXPECT_NE(found.find(R"("axis":"KNOWLEDGE")"), std::string::npos) << found;
  // sales.eu lies below the run's namespace, so it may be read. An entity that is not found is
  // still a success, with a null grain in the record; the axis defaults to world, and a time
  // before 1970 is accepted.
  EXPECT_EQ(run(R"({"op":"entity_at","ns":"sales.eu","into":"e","subject":"ghost","relation":"likes","at":-1000})"),
            R"(ok {"e":{"found":false}} {"at":-1000,"axis":"world","grain":null,"ns":"sales.eu","op":"entity_at","relation":"likes","subject":"ghost"})");
}

TEST_F(MemRead, RelatedWalksTheGraphAndCountsWhatItReached) {
  // Builds the chain ann, bob, cid, dee. With depth 2, starting at ann, the walk reaches bob and
  // cid and stops before dee.
  for (auto [s, o] : {std::pair{"ann", "bob"}, {"bob", "cid"}, {"cid", "dee"}}) {
    core::Fact f(s, "knows", o);
    f.common().namespace_ = "sales";
    ASSERT_TRUE(facade_->with_store([&](store::Kelno& st) { return store::add(st, f); }));
  }
  EXPECT_EQ(run(R"({"op":"related","ns":"sales","into":"g","start_from":"/who","relations":["knows"],)"
                R"("direction":"out","depth":2,"limit":64})",
                R"({"who":"ann"})"),
            R"(ok {"g":{"reached":["bob","cid"],"start":"ann"}} )"
            R"({"depth":2,"direction":"out","limit":64,"ns":"sales","op":"related","reached":2,"relations":["knows"],"start":"ann"})");
  // Defaults for a damaged declaration: no direction is out, a negative
  // limit 64, a fractional depth 2; non-text relations are skipped and empty
  // ones kept; the direction is parsed leniently but recorded as written.
  EXPECT_EQ(run(R"({"op":"related","ns":"sales","into":"g","start":"dee","relations":["knows",1,""],)"
                R"("direction":" In ","depth":2.5,"limit":-1})"),
            R"(ok {"g":{"reached":["cid","bob"],"start":"dee"}} )"
            R"({"depth":2,"direction":" In ","limit":64,"ns":"sales","op":"related","reached":2,"relations":["knows",""],"start":"dee"})");
  // Without relations there is no edge to follow, so the walk succeeds and reaches nothing, even
  // though ann has a neighbour.
  EXPECT_EQ(run(R"({"op":"related","ns":"sales","into":"g","start":"ann"})"),
            R"(ok {"g":{"reached":[],"start":"ann"}} )"
            R"({"depth":2,"direction":"out","limit":64,"ns":"sales","op":"related","reached":0,"relations":[],"start":"ann"})");
}

TEST_F(MemRead, FailuresAndTheirCauses) {
  struct Case {
    const char* decl;
    const char* input;
    std::string out;
  };
  // The cases go from the outside in: the shape of the declaration, its namespace, its op, then
  // each operand. salesx shares the letters of sales but is not below it, and a wildcard is
  // refused too. A missing op reads as an empty one, and an `at_from` that is not text counts as
  // absent. A bad pinned k gives Unknown, while an operand that cannot be resolved or has the
  // wrong type gives SchemaValidationFailed.
  const Case cases[] = {
      {"{}", "{}", "fail Unknown memory read: the pinned declaration is malformed"},
      {"[1]", "{}", "fail Unknown memory read: the pinned declaration is malformed"},
      {R"({"op":"recall","ns":"sales","into":5})", "{}", "fail Unknown memory read: the pinned declaration is malformed"},
      {R"({"op":"recall","ns":"salesx","into":"a"})", "{}",
       "fail Unknown memory read of 'salesx' refused: outside this run's namespace 'sales'"},
      {R"({"op":"recall","ns":"sales.*","into":"a"})", "{}",
       "fail Unknown memory read of 'sales.*' refused: outside this run's namespace 'sales'"},
      {R"({"op":"Recall","ns":"sales","into":"a"})", "{}", "fail Unknown memory read: unknown op \"Recall\""},
      {R"({"ns":"sales","into":"a"})", "{}", "fail Unknown memory read: unknown op \"\""},
      {R"({"op":"entity_at","ns":"sales","into":"a","subject":"u1","relation":"likes"})", "{}",
       "fail SchemaValidationFailed memory read: `at`: the declaration names neither `at` nor `at_from`"},
      {R"({"op":"entity_at","ns":"sales","into":"a","subject":"u1","relation":"likes","at":1.5})", "{}",
       "fail SchemaValidationFailed memory read: `at`: 1.5 is not an integer of epoch milliseconds"},
      {R"({"op":"entity_at","ns":"sales","into":"a","subject":"u1","relation":"likes","at":true})", "{}",
       "fail SchemaValidationFailed memory read: `at`: must be epoch milliseconds or an ISO-8601 string, found true"},
      {R"({"op":"entity_at","ns":"sales","into":"a","subject":"u1","relation":"likes","at":"yesterday"})", "{}",
       "fail SchemaValidationFailed memory read: `at`: \"yesterday\" is not an ISO-8601 date or timestamp"},
      {R"({"op":"entity_at","ns":"sales","into":"a","subject":"u1","relation":"likes","at":1,"axis":"valid"})", "{}",
       "fail SchemaValidationFailed memory read: unknown axis \"valid\""},
      {R"({"op":"recall","ns":"sales","into":"a","subject":"u1","k":0})", "{}",
       "fail Unknown memory read: pinned `k` Some(0) is outside 1..=64"},
      {R"({"op":"recall","ns":"sales","into":"a","subject":"u1"})", "{}",
       "fail Unknown memory read: pinned `k` None is outside 1..=64"},
      {R"({"op":"recall","ns":"sales","into":"a","subject":"u1","k":4,"at_from":5})", "{}",
       "fail SchemaValidationFailed memory read: `at`: the declaration names neither `at` nor `at_from`"},
      {R"({"op":"recall","ns":"sales","into":"a","subject_from":"/who","k":4})", "{}",
       "fail SchemaValidationFailed memory read: `subject_from` /who does not resolve against the node's input"},
      {R"({"op":"recall","ns":"sales","into":"a","subject_from":"/who","k":4})", R"({"who":7})",
       "fail SchemaValidationFailed memory read: `subject` must resolve to a non-empty string, found 7"},
      {R"({"op":"related","ns":"sales","into":"a","relations":["knows"]})", "{}",
       "fail SchemaValidationFailed memory read: the declaration names neither `start` nor `start_from`"},
      {R"({"op":"related","ns":"sales","into":"a","start":"","relations":["knows"]})", "{}",
       "fail SchemaValidationFailed memory read: `start` must resolve to a non-empty string, found \"\""},
      {R"({"op":"related","ns":"sales","into":"a","start":"u1","direction":"up"})", "{}",
       "fail SchemaValidationFailed memory read: unknown direction \"up\""},
      {R"({"op":"query","ns":"sales","into":"a","name":"digest"})", "{}",
       "fail Unknown RUN-E031: memory read of saved query \"digest\": the manifest carries no pinned body \u2014 "
       "the run cannot read a body it did not pin at start"},
  };
  // Compares the whole line, so a change in the wording of a message shows up here. The
  // declaration is printed to tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(run(c.decl, c.input), c.out) << c.decl;
}

// A query read as pinning leaves it: the body, its hash and the declared
// parameters, plus the read's own members.
std::string query_read(const std::string& body, std::string_view members, std::string_view ns = "sales") {
  // Starts from the caller's members and then sets the fixed ones, so op, ns, into, name, body and
  // body_hash in `members` would be overwritten.
  Json decl = json(members.empty() ? "{}" : members);
  decl["op"] = "query";
  decl["ns"] = std::string(ns);
  decl["into"] = "q";
  decl["name"] = "q";
  decl["body"] = body;
  // Computed from the same body, so the hash check passes unless a test changes the body
  // afterwards.
  decl["body_hash"] = cal::query_body_hash(body);
  // Filled in only when the caller gave no list of its own; an empty list declares no parameters.
  if (!decl.contains("declared")) decl["declared"] = Json::array();
  return core::write_sorted(decl);
}

TEST_F(MemRead, QueryReadRunsThePinnedBodyWithItsParameters) {
  // One parameter comes as a literal and the other from the input, so both sources must be merged
  // before the query is bound.
  const std::string body = "RECALL facts WHERE subject = $who AND object = $what";
  const std::string out =
      run(query_read(body, R"({"declared":[{"name":"who"},{"name":"what"}],"params":{"what":"tea 1"},)"
                           R"("params_from":{"who":"/w"}})"),
          R"({"w":"u1"})");
  ASSERT_TRUE(out.starts_with("ok ")) << out;
  // The record is the last part of the line and has no space followed by a brace inside it, so the
  // last " {" is where it starts.
  const std::string record = out.substr(out.rfind(" {") + 1);
  // The record holds the hash of the body and not its text, the parameters with their final
  // values, and the one matching grain, tea 1. With these a reader can tell what was run without
  // asking the store again.
  EXPECT_EQ(record, R"({"body_hash":")" + cal::query_body_hash(body) + R"(","grains":[")" + hashes_[1] +
                        R"("],"name":"q","ns":"sales","op":"query","params":{"what":"tea 1","who":"u1"},)"
                        R"("result_count":1})");
  EXPECT_NE(out.find(R"("q":{)"), std::string::npos) << out;
  // A payload without a grains list records none.
  const std::string exists = run(query_read(R"(EXISTS facts WHERE subject = "u1")", ""));
  // EXISTS answers without a list of grains, and that must not count as a failure.
  ASSERT_TRUE(exists.starts_with("ok ")) << exists;
  EXPECT_NE(exists.find(R"("grains":[],"name":"q")"), std::string::npos) << exists;
}

TEST_F(MemRead, QueryReadFailures) {
  const std::string recall = "RECALL facts WHERE subject = $who";
  Json stale = json(query_read(recall, ""));
  // The added space leaves the meaning of the query alone but changes its bytes, so body_hash no
  // longer fits. Pinning is by exact text.
  stale["body"] = recall + " ";
  const std::string q = "memory read: saved query \"q\": ";
  struct Case {
    std::string decl;
    const char* input;
    std::string out;
  };
  // A parameter has to be a string, a number, a boolean or an array of them. An object is refused
  // both as a literal and when a pointer leads to one, with a message that says where it came
  // from.
  const Case cases[] = {
      {core::write_sorted(stale), "{}",
       "fail Unknown RUN-E031: memory read of saved query \"q\": the pinned body no longer matches its recorded hash"},
      {query_read(recall, R"({"declared":[{"name":"who"}],"params":{"who":{"a":1}}})"), "{}",
       "fail SchemaValidationFailed memory read: `params.who` is not a CAL literal"},
      {query_read(recall, R"({"declared":[{"name":"who"}],"params_from":{"who":"/nope"}})"), "{}",
       "fail SchemaValidationFailed memory read: `params_from.who` /nope does not resolve against the node's input"},
      {query_read(recall, R"({"declared":[{"name":"who"}],"params_from":{"who":"/o"}})"), R"({"o":{"x":[1]}})",
       "fail SchemaValidationFailed memory read: `params_from.who` resolved to {\"x\":[1]}, which is not a string, "
       "number, boolean or an array of them"},
      // The declared list is what binds: a required parameter nobody gives
      // is the query's own fault, as is a writing statement.
      {query_read(recall, R"({"declared":[{"name":"who"}]})"), "{}", "fail SchemaValidationFailed " + q + "CAL-E"},
      {query_read(R"(ADD FACT "u1" "likes" "coffee")", ""), "{}", "fail SchemaValidationFailed " + q + "CAL-E"},
  };
  for (const Case& c : cases) {
    const std::string out = run(c.decl, c.input);
    // Only the start is compared, because the last two cases end at "CAL-E" and leave open which
    // CAL error follows.
    EXPECT_TRUE(out.starts_with(c.out)) << c.decl << "\n" << out;
  }
}

TEST_F(MemRead, QueryReadStaysInsideItsNamespace) {
  // A fact in hr, outside the run's namespace, that none of the queries below may bring to light.
  core::Fact secret("u9", "salary", "100");
  secret.common().namespace_ = "hr";
  secret.common().created_at = 2000;
  secret.common().valid_from = 2000;
  auto h = facade_->with_store([&](store::Kelno& s) { return store::add(s, secret); });
  ASSERT_TRUE(h) << h.error().to_string();
  const std::string hr = h->to_hex();
  // Reading statements that stay in the namespace find nothing of hr's.
  for (const std::string& body : std::vector<std::string>{
           R"(RECALL facts WHERE subject = "u9")", R"(RECALL facts WHERE namespace = "hr")",
           "RECALL facts WHERE hash = sha256:" + hr, R"(HISTORY WHERE subject = "u9")",
           R"(COALESCE { RECALL facts WHERE subject = "u9" } Else { RECALL facts WHERE namespace = "hr" })",
           R"(ASSEMBLE "x" FROM a: (RECALL facts WHERE subject = "u9"), b: (RECALL facts WHERE namespace = "hr"))"}) {
    const std::string out = run(query_read(body, ""));
    EXPECT_TRUE(out.starts_with("ok ")) << body << "\n" << out;
    // Looks for the foreign grain's hash and then for its subject, in output and record together.
    // The record leaves out the query text, so the u9 written in a query cannot cause a false
    // match.
    EXPECT_EQ(out.find(hr), std::string::npos) << body << "\n" << out;
    EXPECT_EQ(out.find("u9"), std::string::npos) << body << "\n" << out;
  }
  // Those that reach grains by address, by entity or across the memory are
  // refused before they run.
  for (const auto& [body, kind] : std::vector<std::pair<std::string, std::string>>{
           {"HISTORY OF sha256:" + hr, "history"},
           {"EXISTS sha256:" + hr, "exists"},
           {R"(RELATED "u9" VIA "salary")", "related"},
           {"DESCRIBE", "describe"},
           {"EXPLAIN RECALL facts", "explain"},
           {R"(COALESCE { RECALL facts } Else { RELATED "u9" VIA "salary" })", "related"},
       }) {
    // The COALESCE case is refused as `related`, so the check has to look inside nested statements
    // and not just at the outermost one. Here the exact message is compared, which shows that the
    // refusal, and not a later error, ended the read.
    const std::string out = run(query_read(body, ""));
    EXPECT_EQ(out, "fail SchemaValidationFailed memory read: saved query \"q\": a run's memory read cannot run `" +
                       kind + "`: it could read outside the namespace 'sales'")
        << body;
  }
}

TEST_F(MemRead, AFailedStoreReadIsAnExecutorError) {
  for (const std::string& decl : std::vector<std::string>{
           R"({"op":"recall","ns":"sales","into":"a","subject":"u1","k":4})",
           R"({"op":"entity_at","ns":"sales","into":"a","subject":"u1","relation":"likes","at":5})",
           R"({"op":"related","ns":"sales","into":"a","start":"u1","relations":["likes"]})",
           query_read(R"(RECALL facts WHERE subject = "u1")", "")}) {
    // Makes a statement in the database fail. All four kinds of read must report that as
    // ExecutorError, apart from the causes used for a bad declaration or operand, and pass on the
    // text of the fault.
    faults_->arm_statement(1);
    const std::string out = run(decl);
    EXPECT_TRUE(out.starts_with("fail ExecutorError memory read: ")) << out;
    EXPECT_NE(out.find("injected fault: statement 1"), std::string::npos) << out;
    // Reached even when an expectation above fails, since EXPECT does not leave the function.
    // Otherwise an armed fault could carry over into the next declaration.
    faults_->disarm();
  }
}

TEST_F(MemRead, RightsAreCheckedOnTheReadNamespace) {
  core::AuthzSet rights;
  rights.principal = "agent:bot";
  // Grants reading on sales.eu and nothing else.
  rights.grants.push_back(core::Grant{{core::Verb::Read}, {"sales.eu"}});
  // Replaces the rights of the session opened in SetUp, so it must come before the reads below.
  facade_->bind(rights);
  EXPECT_TRUE(run(R"({"op":"recall","ns":"sales.eu","into":"a","subject":"u1","k":1})").starts_with("ok "));
  // sales is the run's own namespace and passes the border check, so this refusal can only come
  // from the bound rights. They are tested against the namespace of the read, not that of the run.
  const std::string refused = run(R"({"op":"recall","ns":"sales","into":"a","subject":"u1","k":1})");
  EXPECT_TRUE(refused.starts_with("fail Unknown memory read of 'sales' refused: AUT-E001")) << refused;
}

TEST(MemReadResolve, LiteralWinsAndPointersWalkObjectsAndArrays) {
  const Json input = json(R"({"a":{"b":["x","y"]},"k~/":1})");
  // Both forms are present and /a would resolve, yet the literal is taken.
  EXPECT_EQ(*resolve_operand(json(R"({"subject":"lit","subject_from":"/a"})"), "subject", input), "lit");
  EXPECT_EQ(*resolve_operand(json(R"({"subject_from":"/a/b/1"})"), "subject", input), "y");
  // In a JSON Pointer ~0 stands for ~ and ~1 for /, so k~0~1 names the key "k~/".
  EXPECT_EQ(*resolve_operand(json(R"({"subject_from":"/k~0~1"})"), "subject", input), 1);
  // An array index may not have a leading zero, so 01 does not mean 1. Index 2 is past the end,
  // because the array has two elements, 0 and 1.
  EXPECT_FALSE(find_pointer(input, "/a/b/01"));
  EXPECT_FALSE(find_pointer(input, "/a/b/2"));
  // The empty pointer names the whole document. The result is the address of the input itself and
  // not a copy, so it is valid only as long as the input lives.
  EXPECT_EQ(find_pointer(input, ""), &input);
}

}  // namespace
}  // namespace kelno::run::memread
