/*
 * Feeds read declarations to parse_reads and compares the result as text, which is either the
 * normalised JSON of node a or the complete refusal message. Two tables of cases go through
 * normalised_reads, which folds success and failure into one string, so one EXPECT_EQ serves both.
 * The later tests pass whole node-to-read maps, where the plan graph decides the outcome, and call
 * the scope and value helpers directly. Each parse runs in namespace "team", which is why that
 * name appears in the expected output wherever a declaration gives no `ns`.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run/memread/declared_reads.hpp"

namespace kelno::run::memread {
namespace {

// Builds a fresh graph on each call, with a leading to both b and bound. Nodes a and b bind
// nothing and so may declare reads; bound exists to reach the refusal of a node that does both.
run_core::PlanGraph reads_plan() {
  core::Workflow wf({"a", "b", "bound"});
  wf.edges = {{"a", "b", std::nullopt, std::nullopt}, {"a", "bound", std::nullopt, std::nullopt}};
  // The value is 64 hex digits long because the refusal message repeats the binding in full, and
  // the plan-level test compares that text.
  wf.bindings["bound"] = std::string(64, 'f');
  return *run_core::PlanGraph::build(wf);
}

// The normalised declaration of node a, or the refusal.
std::string normalised_reads(std::string_view decl) {
  // The parse result is dereferenced unchecked, so each case must be well-formed JSON. A case can
  // break the rules for reads, but not JSON syntax.
  const core::Json reads = core::Json{{"a", *core::parse_json(decl)}};
  auto r = parse_reads(&reads, reads_plan(), "team");
  if (!r) return r.error().to_string();
  // Sorted keys make the text independent of insertion order, so expected strings must list their
  // keys alphabetically, for example `at` before `axis` before `into`.
  return core::write_sorted(r->at("a"));
}

// Names node a because normalised_reads files each declaration under that key. The namespace
// refusal carries another code and therefore spells out its whole text.
const std::string kE19 = "RUN-E019: invalid workflow: read 'a': ";

// Shows which defaults are filled in: `into` takes the node id, `ns` the run's namespace, `k` 16,
// `depth` 2, `limit` 64 and `direction` out. `axis` becomes world only where an instant is given,
// so a recall without `at` or `at_from` has no `axis` in its output.
TEST(DeclaredReads, NormalisedForms) {
  struct Case {
    const char* decl;
    const char* normalised;
  };
  // A date without a time means midnight UTC, so 2024-02-29 is day 19782 since the epoch, times
  // 86400000, giving 1709164800000. Negative instants are kept as they are. A `relations` string
  // is split at commas, trimmed and stripped of blanks, so " knows , ,likes " yields two entries.
  // Two rows sit exactly on the upper limits: depth 4 with limit 512, and k 64.
  const Case cases[] = {
      {R"({"op":"entity_at","subject":"u1","relation":"likes","at":"2024-02-29"})",
       R"({"at":1709164800000,"axis":"world","into":"a","ns":"team","op":"entity_at","relation":"likes","subject":"u1"})"},
      {R"({"op":"entity_at","subject_from":"/user","relation":"likes","at":-5,"axis":"knowledge","into":"who"})",
       R"({"at":-5,"axis":"knowledge","into":"who","ns":"team","op":"entity_at","relation":"likes","subject_from":"/user"})"},
      {R"({"op":"related","start":"n1","relations":" knows , ,likes ","ns":"team.sub"})",
       R"({"depth":2,"direction":"out","into":"a","limit":64,"ns":"team.sub","op":"related","relations":["knows","likes"],"start":"n1"})"},
      {R"({"op":"related","start_from":"/s","relations":["x"],"direction":"both","depth":4,"limit":512})",
       R"({"depth":4,"direction":"both","into":"a","limit":512,"ns":"team","op":"related","relations":["x"],"start_from":"/s"})"},
      {R"({"op":"recall","subject":"u1"})", R"({"into":"a","k":16,"ns":"team","op":"recall","subject":"u1"})"},
      {R"({"op":"recall","subject":"u1","relation":"r","k":64,"at_from":"/t"})",
       R"({"at_from":"/t","axis":"world","into":"a","k":64,"ns":"team","op":"recall","relation":"r","subject":"u1"})"},
      {R"({"op":"query","name":"q"})", R"({"into":"a","name":"q","ns":"team","op":"query","params":{},"params_from":{}})"},
      {R"({"op":"query","name":"q","params":{"x":[],"y":[1,"a",true]},"params_from":{"z":"/z"}})",
       R"({"into":"a","name":"q","ns":"team","op":"query","params":{"x":[],"y":[1,"a",true]},"params_from":{"z":"/z"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalised_reads(c.decl), c.normalised) << c.decl;
}

// Some rows break two rules at once and thereby fix which one is reported. The recall with `limit`
// also lacks a subject, yet the unknown key is named; a parameter given twice with a bad pointer
// is refused for the pointer.
TEST(DeclaredReads, Refusals) {
  struct Case {
    const char* decl;
    // A std::string rather than a char pointer, since most rows join the kE19 prefix to their own
    // text at run time.
    std::string error;
  };
  // Numeric rows step just outside a range: k 0 and 65, depth 5, limit 513. An explicit null for
  // `k` is refused instead of taking the default. "teamwork" begins with "team" but has no dot
  // after it, so it is no descendant. The instant 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer holds.
  const Case cases[] = {
      {"[]", kE19 + "must be an object"},
      {R"({"op":5})", kE19 + "names no `op` (entity_at | related | recall | query)"},
      {R"({"op":"Recall"})", kE19 + "unknown op \"Recall\" (accepted: entity_at, related, recall, query)"},
      {R"({"op":"recall","limit":1,"k":2})", kE19 + "unknown key `limit` for op recall"},
      {R"({"op":"recall","subject":"u","ns":"t*"})", kE19 + "`ns` must be an exact namespace, not a pattern (\"t*\")"},
      {R"({"op":"recall","subject":"u","ns":""})", kE19 + "`ns` must be a non-empty string"},
      {R"({"op":"recall","subject":"u","ns":"teamwork"})",
       "RUN-E012: not authorized: read 'a' targets namespace 'teamwork', outside this run's namespace 'team' — a "
       "declared read sees the run's own namespace and its dotted descendants only"},
      {R"({"op":"recall","subject":"u","into":"$x"})",
       kE19 + "`into` must be a non-empty state key not starting with `$` (reserved)"},
      {R"({"op":"recall","subject":"u","subject_from":"/u"})", kE19 + "needs exactly one of `subject` / `subject_from`"},
      {R"({"op":"recall"})", kE19 + "needs exactly one of `subject` / `subject_from`"},
      {R"({"op":"recall","subject_from":"u"})", kE19 + "`subject_from` must be a JSON pointer starting with '/'"},
      {R"({"op":"recall","subject":"u","axis":"world"})",
       kE19 + "`axis` needs an instant (`at` / `at_from`); a recall without one reads what is current"},
      {R"({"op":"recall","subject":"u","k":0})", kE19 + "`k` must be an integer from 1 to 64"},
      {R"({"op":"recall","subject":"u","k":65})", kE19 + "`k` must be an integer from 1 to 64"},
      {R"({"op":"recall","subject":"u","k":"16"})", kE19 + "`k` must be an integer from 1 to 64"},
      {R"({"op":"recall","subject":"u","k":null})", kE19 + "`k` must be an integer from 1 to 64"},
      {R"({"op":"related","start":"n","relations":"x","depth":5})", kE19 + "`depth` must be an integer from 1 to 4"},
      {R"({"op":"related","start":"n","relations":"x","limit":513})",
       kE19 + "`limit` must be an integer from 1 to 512"},
      {R"({"op":"related","start":"n","relations":[" "]})", kE19 + "`relations` entries must be non-empty strings"},
      {R"({"op":"related","start":"n","relations":","})", kE19 + "`relations` must name at least one relation"},
      {R"({"op":"related","start":"n","relations":"x","direction":"OUT"})",
       kE19 + "`direction` must be out, in or both, not \"OUT\""},
      {R"({"op":"entity_at","subject":"u","relation":"r"})", kE19 + "needs exactly one of `at` / `at_from`"},
      {R"({"op":"entity_at","subject":"u","relation":"r","at":1.5})",
       kE19 + "`at`: 1.5 is not an integer of epoch milliseconds"},
      {R"({"op":"entity_at","subject":"u","relation":"r","at":"soon"})",
       kE19 + "`at`: \"soon\" is not an ISO-8601 date or timestamp"},
      {R"({"op":"entity_at","subject":"u","relation":"r","at":true})",
       kE19 + "`at`: must be epoch milliseconds or an ISO-8601 string, found true"},
      {R"({"op":"entity_at","subject":"u","relation":"r","at":1,"axis":"valid"})",
       kE19 + "`axis` must be \"world\" or \"knowledge\", not \"valid\""},
      {R"({"op":"recall","subject":"u","into":5})",
       kE19 + "`into` must be a non-empty state key not starting with `$` (reserved)"},
      {R"({"op":"recall","subject":""})", kE19 + "`subject` must be a non-empty string"},
      {R"({"op":"recall","subject":"u","relation":""})", kE19 + "`relation` must be a non-empty string"},
      {R"({"op":"entity_at","subject":"u","at":1})", kE19 + "`relation` must be a non-empty string"},
      {R"({"op":"entity_at","subject":"u","relation":"r","at":1,"at_from":"/t"})",
       kE19 + "needs exactly one of `at` / `at_from`"},
      {R"({"op":"entity_at","subject":"u","relation":"r","at_from":"t"})",
       kE19 + "`at_from` must be a JSON pointer starting with '/'"},
      {R"({"op":"entity_at","subject":"u","relation":"r","at":9223372036854775808})",
       kE19 + "`at`: 9223372036854775808 is not an integer of epoch milliseconds"},
      {R"({"op":"related","relations":"x"})", kE19 + "needs exactly one of `start` / `start_from`"},
      {R"({"op":"related","start":"n"})", kE19 + "`relations` must name at least one relation"},
      {R"({"op":"related","start":"n","relations":7})", kE19 + "`relations` must name at least one relation"},
      {R"({"op":"related","start":"n","relations":["x",2]})", kE19 + "`relations` entries must be non-empty strings"},
      {R"({"op":"related","start":"n","relations":"x","direction":5})",
       kE19 + "`direction` must be out, in or both, not 5"},
      {R"({"op":"query"})", kE19 + "`name` must be a non-empty string"},
      {R"({"op":"query","name":"q","params":[1]})", kE19 + "`params` must be an object of name → value"},
      {R"({"op":"query","name":"q","params_from":"/x"})",
       kE19 + "`params_from` must be an object of name → JSON pointer"},
      {R"({"op":"query","name":"q","params":{"x":null}})",
       kE19 + "`params.x` must be a string, number, boolean or an array of them, not null"},
      {R"({"op":"query","name":"q","params":{"x":[[1]]}})",
       kE19 + "`params.x` must be a string, number, boolean or an array of them, not [[1]]"},
      {R"({"op":"query","name":"q","params":{"x":1},"params_from":{"x":"y"}})",
       kE19 + "`params_from.x` must be a JSON pointer starting with '/'"},
      {R"({"op":"query","name":"q","params":{"x":1},"params_from":{"x":"/y"}})",
       kE19 + "parameter `x` is in both `params` and `params_from` — name it once"},
  };
  // A declaration that wrongly parses returns its normalised JSON, which differs from the expected
  // message, so accidental acceptance fails here too.
  for (const Case& c : cases) EXPECT_EQ(normalised_reads(c.decl), c.error) << c.decl;
}

TEST(DeclaredReads, PlanLevelRefusalsAndOrder) {
  const run_core::PlanGraph p = reads_plan();
  // Success is turned into text as well, with the number of reads, so the same comparison covers
  // accepted and refused maps.
  auto error = [&](const char* reads) {
    const core::Json v = *core::parse_json(reads);
    auto r = parse_reads(&v, p, "team");
    return r ? std::string("parsed ") + std::to_string(r->size()) : r.error().to_string();
  };
  // JSON null and an empty object both mean that no node declares a read. An empty array is still
  // refused, because the shape is checked even when there is nothing in it.
  EXPECT_EQ(error("null"), "parsed 0");
  EXPECT_EQ(error("{}"), "parsed 0");
  EXPECT_EQ(error("[]"), "RUN-E019: invalid workflow: `reads` must be an object of node → read");
  // This recall also lacks a subject, so the expected text shows that an unknown node is reported
  // ahead of faults inside its declaration.
  EXPECT_EQ(error(R"({"ghost":{"op":"recall"}})"), "RUN-E019: invalid workflow: `reads` names unknown node 'ghost'");
  // The declaration is valid on its own, which leaves the binding of the node as the only reason
  // for refusal.
  EXPECT_EQ(error(R"({"bound":{"op":"recall","subject":"u"}})"),
            "RUN-E019: invalid workflow: node 'bound' both binds " + std::string(64, 'f') +
                " and declares a read — a read is answered by the runtime, so its node binds nothing");
  // Of two faulty declarations the node id that sorts first is named.
  EXPECT_EQ(error(R"({"b":{"op":"x"},"a":{"op":"y"}})"),
            "RUN-E019: invalid workflow: read 'a': unknown op \"y\" (accepted: entity_at, related, recall, query)");
  // A null pointer, meaning no `reads` value at all, gives an empty map and not an error.
  EXPECT_EQ(parse_reads(nullptr, p, "team")->size(), 0u);
}

TEST(DeclaredReads, HelpersAndScope) {
  EXPECT_TRUE(in_run_scope("team", "team"));
  EXPECT_TRUE(in_run_scope("team", "team.a.b"));
  // A shared prefix is not enough: after "team" the next character must be a dot.
  EXPECT_FALSE(in_run_scope("team", "teams"));
  // Scope runs downwards only, so a run in a child namespace does not see its parent.
  EXPECT_FALSE(in_run_scope("team.a", "team"));
  auto v = param_value(*core::parse_json(R"([1,"x",false])"));
  ASSERT_TRUE(v);
  // An array may mix numbers, strings and booleans and still becomes one array value.
  EXPECT_TRUE(std::holds_alternative<cal::ArrayValue>(v->node));
  EXPECT_FALSE(param_value(core::Json(nullptr)));
  // Elements are checked too: an object inside the array makes the whole value unusable, just as a
  // bare null is.
  EXPECT_FALSE(param_value(*core::parse_json(R"([{}])")));
  // The values are stored unsigned, so the range must be checked on conversion. 2^63 - 1 passes
  // unchanged, while 2^63 gives no value, where a plain cast would wrap it to a negative instant.
  EXPECT_EQ(at_ms(core::Json(static_cast<std::uint64_t>(9223372036854775807ULL))), 9223372036854775807LL);
  EXPECT_FALSE(at_ms(core::Json(static_cast<std::uint64_t>(9223372036854775808ULL))));
}

}  // namespace
}  // namespace kelno::run::memread
