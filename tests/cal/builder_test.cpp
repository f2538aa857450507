/*
 * Runs JSON field objects through the grain builders and compares either the full refusal text or
 * the fields of the finished grain. Refusal tables go through outcome(), which builds into a
 * collecting sink and also checks that a refused build left the sink empty; built() takes the
 * typed grain directly so its stored values can be inspected. Because messages are compared whole,
 * inputs with two faults also pin the order of checks: run_id and text bytes first, then the type
 * name, then the kind's own step, then the shared envelope fields. The tests share just constants
 * and helpers, so they can run in any order.
 */
#include "cal/builder/build_grain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace kelno::cal {
namespace {

using nlohmann::json;

// Has the form in which addresses are stored: 64 lower-case hex digits. Tests that pass an
// upper-case hash in a link, or this text with a SHA256: prefix as a trigger's workflow, expect
// exactly this string back.
const std::string kAddr(64, 'a');
// Compared verbatim inside several messages, so both the names and their order must match the
// builder's own list. Adding or moving a host-addable kind means changing this text too.
const std::string kTypes =
    "fact, event, state, workflow, tool, observation, goal, reasoning, consensus, consent, "
    "skill, trigger";

// "ok" or the display text of the refusal.
std::string outcome(std::string_view type, const json& fields) {
  // A fresh vector for each call lets the size checks below count just what this one build
  // delivered. It must outlive the build, because the sink writes into it.
  std::vector<std::unique_ptr<core::Grain>> batch;
  auto r = build_grain_from_json(type, fields, CollectSink(batch));
  if (!r) {
    EXPECT_TRUE(batch.empty()) << "a refused build reached the sink";
    return r.error().to_string();
  }
  // Catches a build that reports success but delivers nothing, or delivers twice. The text "ok" is
  // still returned then, so the failure shows here and not in the caller's comparison.
  EXPECT_EQ(batch.size(), 1u);
  return "ok";
}
// A malformed literal makes json::parse throw, so a typing error in a table ends the test with an
// exception and can't be mistaken for a refusal by the builder.
std::string outcome(std::string_view type, const char* text) { return outcome(type, json::parse(text)); }

// G must be the grain class that the type text selects, since std::get throws
// std::bad_variant_access on a mismatch. The grain is returned by value: references into common()
// stay valid only while the caller keeps the grain in a variable or uses them within the same
// expression.
template <class G>
G built(std::string_view type, const char* text) {
  auto r = build_typed_grain(type, json::parse(text));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return std::get<G>(*r);
}

// Adds the code and category that to_string() puts before a validation message, so tables hold
// only the part that differs. Codes from inner checks, such as MEM-E101 or TRG-E006, appear after
// this prefix and don't replace it.
std::string v(std::string message) { return "VAL-E001: validation error: " + message; }

// Rows with two faults fix the order. Type "nope" with run_id 7 reports run_id, so the field
// checks precede the type lookup; run_id 5 beside a zero byte in "a" also reports run_id, so that
// key precedes the scan of the other texts. With zero bytes in both "b" and "a" the message names
// "a", because nlohmann::json keeps object keys sorted and not in input order. A null run_id
// counts as absent.
TEST(BuilderEntry, UpFrontChecksAndTypeNames) {
  // Type names are matched exactly: a capital letter, a leading blank or a plural makes the name
  // unknown, and the message quotes it as given.
  struct Case {
    std::string type;
    const char* fields;
    std::string expected;
  } cases[] = {
      {"fact", R"({"subject":"a","relation":"b","object":"c"})", "ok"},
      {"Fact", "{}", v("unknown grain type: 'Fact'. Valid types: " + kTypes + ".")},
      {" fact", "{}", v("unknown grain type: ' fact'. Valid types: " + kTypes + ".")},
      {"facts", "{}", v("unknown grain type: 'facts'. Valid types: " + kTypes + ".")},
      {"recommendation", "{}",
       v("grain type 'recommendation' is engine-authored and cannot be created by a host. It is "
         "emitted by an analyzer and moved through review by the audit path — query it with "
         "RECALL recommendations. Host-addable types: " + kTypes + ".")},
      {"nope", R"({"run_id":7})", v("'run_id' must be a string")},
      {"fact", R"({"run_id":"  "})", v("run_id must be non-empty")},
      {"fact", R"({"run_id":null,"subject":"a","relation":"b","object":"c"})", "ok"},
      {"nope", R"({"note":"a\u0000b"})",
       v("field 'note' contains null bytes, which are not permitted in text fields")},
      {"fact", R"({"b":"\u0000","a":"\u0000"})",
       v("field 'a' contains null bytes, which are not permitted in text fields")},
      {"fact", R"({"run_id":"r\u0000"})", v("run_id contains control characters")},
      {"fact", R"({"run_id":5,"a":"\u0000"})", v("'run_id' must be a string")},
      {"fact", R"({"subject":"a","relation":"b","object":"c","x":["\u0000"]})", "ok"},
      {"fact", R"({"subject":"a","confidence":2})", v("fact requires non-empty 'relation'")},
      {"fact", R"({"object":5})", v("fact requires non-empty 'subject'")},
      {"fact", R"({"subject":"a","relation":"b","object":"c","confidence":1.5,"related_to":5})",
       v("confidence must be between 0.0 and 1.0, got 1.5")},
      {"fact", R"({"subject":"a","relation":"b","object":"c","confidence":-0.5})",
       v("confidence must be between 0.0 and 1.0, got -0.5")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.type, c.fields), c.expected) << c.type << " " << c.fields;
  // A registered kind with no branch here names the drift between the two.
  EXPECT_EQ(unbuildable_type_message("fact"),
            "grain type 'fact' is declared host-addable but has no builder — this is an Kelno "
            "bug, please report it. Types that do build: " + kTypes + ".");
}

TEST(BuilderEnvelope, CommonFieldsContextAndExtras) {
  // created_at is written as a float, but 1.25e2 is the whole number 125 and is accepted, while
  // valid_to as the text "125" is no number and reads as absent. valid_from is the largest signed
  // 64-bit value; passing it through a double on the way would round it up to 2^63.
  auto f = built<core::Fact>("fact", R"({
    "subject":" a ","relation":"b","object":"c","namespace":"","user_id":"u","confidence":0,
    "created_at":1.25e2,"valid_from":9223372036854775807,"valid_to":"125","importance":-3,
    "tags":["a",1,"b",null,"a",""],"structural_tags":["z"],
    "origin_did":"did:x","content_refs":["cas://a",{"uri":"cas://b","size_bytes":3}],"superseded_by":null,"type":"fact","grain_type":"fact",
    "supersession_justification":"j","context":{"k":1},
    "priority":3,"x":{"y":[1,2]},"z":null,"n":5.0})");
  const auto& c = f.common();
  EXPECT_EQ(f.subject, " a ");
  EXPECT_EQ(c.namespace_, "");
  // Zero is a legal confidence and must be stored as given, not mistaken for a missing value.
  EXPECT_EQ(c.confidence, 0.0);
  EXPECT_EQ(c.created_at, 125);
  EXPECT_EQ(c.valid_from, INT64_MAX);
  EXPECT_EQ(c.valid_to, std::nullopt);
  EXPECT_EQ(c.importance, -3.0);
  // "tags" wins over "structural_tags", so "z" is gone. The non-strings 1 and null are skipped,
  // while the repeated "a" and the empty string stay, in input order: the list is filtered but not
  // made unique.
  EXPECT_EQ(c.structural_tags, (std::vector<std::string>{"a", "b", "a", ""}));
  // The stored context is made from origin_did. The caller's own {"k":1} appears neither here nor
  // among the extra fields counted below.
  EXPECT_EQ(c.context, json::parse(R"({"origin_did":"did:x"})"));
  // A bare string in content_refs is shorthand for an object with only a uri, so both forms may be
  // mixed in one array.
  EXPECT_EQ(c.content_refs, (std::vector<core::ContentRef>{{.uri = "cas://a"}, {.uri = "cas://b", .size_bytes = 3}}));
  // What remains is "priority", "x" and "n". The null "z" is dropped, and "type" and "grain_type"
  // don't count as extras. "priority" lands here because it is no field of a fact, although a goal
  // has one.
  ASSERT_EQ(c.extra_fields.size(), 3u);
  EXPECT_EQ(c.extra_fields.at("priority"), 3);
  // Extras keep their JSON number kind: 5.0 must not turn into the integer 5 on the way.
  EXPECT_TRUE(c.extra_fields.at("n").is_number_float());
  EXPECT_EQ(c.extra_fields.at("x"), json::parse(R"({"y":[1,2]})"));

  // An integer field keeps the number or refuses it: nothing is saturated
  // or dropped.
  const std::string range = "must be an integer between -9223372036854775808 and 9223372036854775807, got ";
  struct Case {
    const char* field;
    const char* value;
    std::string shown;
  } refused[] = {
      {"created_at", "9223372036854775808", "9223372036854775808"},
      {"created_at", "1e300", "1e+300"},
      {"valid_to", "125.5", "125.5"},
      {"valid_from", "-9.3e18", "-9.3e+18"},
  };
  // The number is spliced in as raw text because the test depends on how the parser reads the
  // literal. 9223372036854775808 is one past INT64_MAX and is parsed as an unsigned integer, so a
  // plain conversion to signed would wrap it to a negative value; 1e300 is parsed as a float.
  for (const Case& c : refused) {
    const std::string text =
        std::string(R"({"subject":"a","relation":"b","object":"c",")") + c.field + "\":" + c.value + "}";
    EXPECT_EQ(outcome("fact", text.c_str()), v(std::string(c.field) + " " + range + c.shown)) << c.value;
  }
  // Past the range below: the reader rounds the literal to the float -2^63,
  // which must not pass for the integer -2^63; nor may any float that
  // large, which stands for no one integer.
  const std::string inexact =
      " \u2014 a number written with a fraction or an exponent, or with more digits than 64 bits hold, is exact "
      "only up to 9007199254740992 in size; write the integer itself";
  // A double holds every integer exactly only up to 2^53, which is 9007199254740992. So 9.2e18 and
  // 9007199254740994.0 are refused although they are whole and inside the 64-bit range. The start
  // and the end of the message are checked, leaving out the printed number between them.
  for (const char* value : {"-9223372036854775809", "-9223372036854776832", "9.2e18", "9007199254740994.0"}) {
    const std::string text = std::string(R"({"subject":"a","relation":"b","object":"c","created_at":)") + value + "}";
    auto r = outcome("fact", text.c_str());
    EXPECT_TRUE(r.starts_with(v("created_at " + range))) << value << ": " << r;
    EXPECT_TRUE(r.ends_with(inexact)) << value << ": " << r;
  }
  // The bound itself is inclusive: 2^53 written as a float is still accepted.
  EXPECT_EQ(built<core::Fact>("fact", R"({"subject":"a","relation":"b","object":"c","created_at":9007199254740992.0})")
                .common()
                .created_at,
            9007199254740992);
  // Written in plain digits, -2^63 is parsed as an integer and kept exactly, while the literal one
  // lower, refused above, arrives as a float of the same value. The check must therefore look at
  // the number's JSON kind and not just at its value.
  EXPECT_EQ(built<core::Fact>("fact", R"({"subject":"a","relation":"b","object":"c","created_at":-9223372036854775808})")
                .common()
                .created_at,
            INT64_MIN);

  // The key's presence decides, not its value: a null "tags" still hides "structural_tags", and
  // the list ends up empty.
  auto hidden = built<core::Fact>("fact", R"({"subject":"a","relation":"b","object":"c","tags":null,"structural_tags":["x"],"run_id":"r1"})");
  EXPECT_TRUE(hidden.common().structural_tags.empty());
  EXPECT_FALSE(hidden.common().context.has_value());
  // run_id passes the early checks for every kind, but a fact has no field for it, so it is kept
  // as an extra. An event stores it in its own member.
  EXPECT_EQ(hidden.common().extra_fields.at("run_id"), "r1");

  // A byte 0 inside an array element passes the text check and is kept whole.
  auto nul = built<core::Fact>("fact", R"({"subject":"a","relation":"b","object":"c","tags":["x\u0000y"]})");
  ASSERT_EQ(nul.common().structural_tags.size(), 1u);
  // The length 3 must be given, since a std::string built from the bare literal would stop at the
  // zero byte and hold just "x".
  EXPECT_EQ(nul.common().structural_tags[0], std::string("x\0y", 3));
}

// Links are checked by index, and within a link unknown keys come before a missing hash, and the
// hash before relation_type. In {"zz":1,"Hash":1} the message names "Hash" because capitals sort
// before small letters in the parsed object.
TEST(BuilderRelatedTo, LinkRefusals) {
  const std::string upper(64, 'A');
  auto with = [](const std::string& links) {
    return outcome("fact", json::parse(R"({"subject":"a","relation":"b","object":"c","related_to":)" + links + "}"));
  };
  auto link = [&](const std::string& rel) {
    return R"([{"hash":")" + kAddr + R"(","relation_type":)" + rel + "}]";
  };
  // The 65 entries differ in nothing, so once one is erased the "ok" for 64 shows two things: the
  // limit is inclusive, and repeated links are not refused.
  json many = json::array();
  for (int i = 0; i < 65; ++i) many.push_back(json{{"hash", kAddr}, {"relation_type", "r"}});
  EXPECT_EQ(with(many.dump()), v("'related_to' has 65 entries; the maximum is 64"));
  many.erase(many.begin());
  EXPECT_EQ(with(many.dump()), "ok");
  // Blank is tested before length: 300 spaces exceed 256 bytes yet are reported as empty. The
  // control check reaches beyond ASCII, since U+0085 takes two bytes in UTF-8. An mg:step_action
  // type needs a node id only once a colon follows it, so the bare word passes. Unlike a trigger's
  // workflow, a link's hash may not carry a sha256: prefix.
  struct Case {
    std::string links;
    std::string expected;
  } cases[] = {
      {"{}", v("'related_to' must be an array of {hash, relation_type, weight?} objects")},
      {"[]", "ok"},
      {"[1]", v("'related_to[0]' must be an object with 'hash' and 'relation_type'")},
      {R"([{"zz":1,"Hash":1}])", v("'related_to[0]' has unknown key 'Hash'; accepted keys: hash, relation_type, weight")},
      {R"([{}])", v("'related_to[0]' requires a string 'hash'")},
      {R"([{"hash":"sha256:)" + kAddr + R"("}])", v("'related_to[0].hash' is not a valid content address (expected 64 hex characters)")},
      {R"([{"hash":")" + kAddr + R"("}])", v("'related_to[0]' requires a string 'relation_type'")},
      {link(R"("\n")"), v("'related_to[0].relation_type' must be non-empty")},
      {link('"' + std::string(300, ' ') + '"'), v("'related_to[0].relation_type' must be non-empty")},
      {link('"' + std::string(257, 'a') + '"'), v("'related_to[0].relation_type' exceeds 256 bytes")},
      {link(R"("a\u0085")"), v("'related_to[0].relation_type' contains control characters")},
      {link(R"("mg:step_action:  ")"), v("'related_to[0].relation_type' is an mg:step_action link with no node id")},
      {link(R"("mg:step_action")"), "ok"},
      {R"([{"hash":")" + kAddr + R"(","relation_type":"r","weight":"1"}])", v("'related_to[0].weight' must be a finite number")},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.links), c.expected) << c.links;

  auto f = built<core::Fact>("fact", (R"({"subject":"a","relation":"b","object":"c","related_to":[{"hash":")" + upper +
                                      R"(","relation_type":" r ","weight":-2}]})").c_str());
  ASSERT_EQ(f.common().related_to.size(), 1u);
  EXPECT_EQ(f.common().related_to[0].hash, kAddr);  // stored lower-case
  // Blanks are ignored only when testing for emptiness; the stored text keeps them. A weight has
  // to be finite but may be negative.
  EXPECT_EQ(f.common().related_to[0].relation_type, " r ");
  EXPECT_EQ(f.common().related_to[0].weight, -2.0);
}

// Nodes are checked before edges: with nodes a, a and an edge 5, the duplicate is reported. In a,
// b, a, b the first id to repeat is "a". An empty string is an id like any other, and a missing
// nodes list means that no edge end can match. Map keys come sorted, so "alpha" is reported before
// "zeta". Counts past 32 bits are refused because cutting them would change their meaning:
// 4294967297 would become 1 and 4294967296 would become 0.
TEST(BuilderWorkflow, GraphChecks) {
  struct Case {
    const char* fields;
    std::string expected;
  } cases[] = {
      {"{}", "ok"},
      {R"({"nodes":["a","b","a","b"]})", v("workflow nodes contain duplicate ID: 'a'")},
      {R"({"nodes":["",""]})", v("workflow nodes contain duplicate ID: ''")},
      {R"({"nodes":["a","a"],"edges":[5]})", v("workflow nodes contain duplicate ID: 'a'")},
      {R"({"nodes":["a","b"],"edges":[{"src":"a","dst":"b"},5]})", v("workflow edges[1] must be an object")},
      {R"({"nodes":["a"],"edges":[{"src":1}]})", v("workflow edges[0] requires string 'src'")},
      {R"({"nodes":["a"],"edges":[{"src":"a"}]})", v("workflow edges[0] requires string 'dst'")},
      {R"({"edges":[{"src":"a","dst":"b"}]})", v("workflow edges[0].src 'a' does not reference a known node")},
      {R"({"nodes":["a"],"edges":[{"src":"a","dst":"B"}]})", v("workflow edges[0].dst 'B' does not reference a known node")},
      {R"({"nodes":["a"],"bindings":{"zeta":1,"alpha":"t"}})", v("workflow bindings key 'alpha' does not reference a known node")},
      {R"({"nodes":["a"],"retries":{"b":1}})", v("workflow retries key 'b' does not reference a known node")},
      {R"({"nodes":["a"],"edges":[{"src":"a","dst":"a","max_cycles":4294967297}]})",
       v("workflow edges[0].max_cycles 4294967297 is out of range (0 to 4294967295)")},
      {R"({"nodes":["a"],"retries":{"a":4294967296}})",
       v("workflow retries 'a' count 4294967296 is out of range (0 to 4294967295)")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome("workflow", c.fields), c.expected) << c.fields;

  auto wf = built<core::Workflow>("workflow", R"({
    "nodes":["a",7,null,{"id":"b"},"c","A"],
    "edges":[{"src":"a","dst":"c","cond":true,"max_cycles":-1,"extra":1},
             {"src":"c","dst":"a","cond":"","max_cycles":0},
             {"src":"a","dst":"A","max_cycles":2.0}],
    "bindings":{"a":"tool","c":5},"retries":{"a":3,"c":2.5}})");
  // Entries that aren't strings are skipped, even an object with an "id". Case matters, so "a" and
  // "A" are two nodes and not duplicates.
  EXPECT_EQ(wf.nodes, (std::vector<std::string>{"a", "c", "A"}));
  ASSERT_EQ(wf.edges.size(), 3u);
  // An ill-typed cond and a negative max_cycles read as absent and don't refuse the edge, in
  // contrast to a count that is too large. Unknown keys such as "extra" are ignored.
  EXPECT_EQ(wf.edges[0], (core::WorkflowEdge{"a", "c", std::nullopt, std::nullopt}));
  // An empty cond and a zero max_cycles are real values and must stay distinct from absent ones.
  EXPECT_EQ(wf.edges[1], (core::WorkflowEdge{"c", "a", "", 0u}));
  // This count takes integers only, so 2.0 reads as absent, although envelope fields accept whole
  // floats.
  EXPECT_EQ(wf.edges[2].max_cycles, std::nullopt);
  // Keys must name a known node even when their value is then dropped: "c" is known, so its
  // unusable values 5 and 2.5 disappear without a refusal.
  EXPECT_EQ(wf.bindings, (std::map<std::string, std::string>{{"a", "tool"}}));
  EXPECT_EQ(wf.retries, (std::map<std::string, std::uint32_t>{{"a", 3}}));
}

// Values are matched with exact case, and a value that isn't a string gets a message of its own.
// tool_name is filled in so that these rows get past the required-name check.
TEST(BuilderTool, EveryEnumerationWrongOnce) {
  auto tool = [](const std::string& extra) {
    return outcome("tool", json::parse(R"({"tool_name":"t")" + extra + "}"));
  };
  struct Case {
    const char* extra;
    std::string expected;
  } cases[] = {
      {R"(,"kind":"Definition")", v("tool 'kind' 'Definition' is not recognized; accepted values: definition, execution")},
      {R"(,"kind":1)", v("tool 'kind' must be a string")},
      {R"(,"executor_kind":"Host")", v("tool 'executor_kind' 'Host' is not recognized; accepted values: host, client")},
      {R"(,"status":"running")", v("tool 'status' 'running' is not recognized; accepted values: pending, completed, failed")},
      {R"(,"failure_cause":"Timeout")", v("tool 'failure_cause' 'Timeout' is not recognized; accepted values: timeout, executor_error, schema_validation_failed, user_aborted, unknown")},
      {R"(,"failure_cause":"context_overflow")", "ok"},
      {R"(,"actor_execution_environment":"server")", v("tool 'actor_execution_environment' 'server' is not recognized; accepted values: server_side_host, client_side_attested, client_side_unattested")},
      {R"(,"runtime":"Native")", v("tool 'runtime' 'Native' is not recognized; accepted: native, wasm32-kelno, wasm32-kelno-io")},
      {R"(,"runtime":3)", v("tool 'runtime' must be a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(tool(c.extra), c.expected) << c.extra;
}

// Rows with two faults show the order tool_name, error, kind, input_schema hold to in part: a bad
// error hides a bad kind, and a bad kind hides a bad input_schema. Both schema fields report the
// same inner checker's text behind the field's name.
TEST(BuilderTool, KeysInOrderWithTheirForms) {
  auto tool = [](const std::string& extra) {
    return outcome("tool", json::parse(R"({"tool_name":"t")" + extra + "}"));
  };
  const std::string e101 = "MEM-E101: schema root must be an object with type=\"object\"";
  // Limits take non-negative JSON integers, so fuel 1.0 is refused; 33554433 is 32 * 1024 * 1024 +
  // 1, the first value over the cap. A tool without a runtime counts as native. For capabilities
  // the key's presence is what matters: an empty array is refused under another runtime but
  // satisfies wasm32-kelno-io, which refuses a missing key.
  struct Case {
    const char* extra;
    std::string expected;
  } cases[] = {
      {R"(,"tool_name":"  ")", v("tool requires non-empty 'tool_name'")},
      {R"(,"error":5)", v("tool 'error' must be a string")},
      {R"(,"error":5,"kind":"job")", v("tool 'error' must be a string")},
      {R"(,"kind":"job","input_schema":5)", v("tool 'kind' 'job' is not recognized; accepted values: definition, execution")},
      {R"(,"output_schema":{"type":"array"})", v("tool 'output_schema' rejected: " + e101)},
      {R"(,"input_schema":{"type":"object","oneOf":[]})", v("tool 'input_schema' rejected: MEM-E102: schema uses unsupported keyword `oneOf`")},
      {R"(,"strict":"yes")", v("tool 'strict' must be a boolean")},
      {R"(,"locked_params":[])", v("tool 'locked_params' must be a JSON object")},
      {R"(,"examples":{})", v("tool 'examples' must be an array")},
      {R"(,"expires_at_sec":"17")", v("tool 'expires_at_sec' must be an integer (epoch seconds)")},
      {R"(,"expires_at_sec":1.5)", v("tool 'expires_at_sec' must be an integer (epoch seconds)")},
      {R"(,"runtime_limits":{"zeta":1,"fuel":"x"})", v("tool 'runtime_limits.fuel' must be a non-negative integer")},
      {R"(,"runtime_limits":{"fuel":1.0})", v("tool 'runtime_limits.fuel' must be a non-negative integer")},
      {R"(,"runtime_limits":{"Fuel":1})", v("tool 'runtime_limits' key 'Fuel' is not recognized; accepted: fuel, max_pages, max_calls, max_response_bytes, max_request_bytes, max_blob_bytes")},
      {R"(,"runtime_limits":{"max_request_bytes":33554433})", v("tool runtime_limits.max_request_bytes is 33554433, above the 33554432-byte (32 MiB) hard maximum for one brokered transfer — refused rather than clamped")},
      {R"(,"runtime_limits":[])", v("tool 'runtime_limits' must be a JSON object")},
      {R"(,"runtime_limits":{"fuel":1000})", "ok"},
      {R"(,"capabilities":[])", v("tool 'capabilities' requires runtime 'wasm32-kelno-io'; this tool declares runtime 'native'")},
      {R"(,"runtime":"wasm32-kelno","capabilities":[])", v("tool 'capabilities' requires runtime 'wasm32-kelno-io'; this tool declares runtime 'wasm32-kelno'")},
      {R"(,"runtime":"wasm32-kelno-io")", v("tool declares runtime 'wasm32-kelno-io' but no capabilities — a capability runtime with an empty declaration can reach nothing; use 'wasm32-kelno' for a pure module")},
      {R"(,"runtime":"wasm32-kelno-io","capabilities":{})", v("tool 'capabilities' must be an array of capability objects")},
      {R"(,"runtime":"wasm32-kelno-io","capabilities":[])", "ok"},
      {R"(,"annotations":{"read_only":true,"destructive":true})", v("tool 'annotations' cannot set both read_only and destructive")},
      {R"(,"annotations":{"readOnly":true})", v("tool 'annotations' has unknown key 'readOnly'; accepted keys: read_only, destructive, idempotent")},
      {R"(,"annotations":{"zzz":"x"})", v("tool 'annotations.zzz' must be a boolean")},
      {R"(,"annotations":{"read_only":null})", v("tool 'annotations.read_only' must be a boolean")},
      {R"(,"annotations":true)", v("tool 'annotations' must be an object with boolean read_only / destructive / idempotent")},
  };
  for (const auto& c : cases) EXPECT_EQ(tool(c.extra), c.expected) << c.extra;

  auto t = built<core::Tool>("tool", R"({"tool_name":" search ","input":"{\"a\":1}","content":5,
      "tool_call_id":true,"is_error":"true","duration_ms":12.0,"error":"","kind":"definition",
      "examples":[1,"a",null],"expires_at_sec":17.0,"status":"failed","annotations":{},
      "spec_hash":"not hex"})");
  EXPECT_EQ(t.tool_name, " search ");
  // The text looks like JSON but is not parsed: json(...) here builds a string value, so input
  // must still be a string and not an object.
  EXPECT_EQ(t.input, json("{\"a\":1}"));
  // These three were given with the wrong type and read as absent. Other tool keys, such as error
  // and strict, refuse the build in that case, so leniency is a property of the single key.
  EXPECT_FALSE(t.content || t.tool_call_id || t.is_error);
  EXPECT_EQ(t.duration_ms, 12u);
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.kind, core::ToolKind::Definition);
  EXPECT_EQ(t.examples->size(), 3u);
  EXPECT_EQ(t.expires_at_sec, 17);
  // An empty object gives annotations that are present with default flags. Inside the object a
  // null flag is refused, and the value's type is checked before the key's name: "zzz" with a text
  // value is told to be boolean, while "readOnly" with true is reported as unknown.
  EXPECT_EQ(t.annotations, core::ToolAnnotations{});
  EXPECT_TRUE(t.common().extra_fields.empty());  // ill-typed tool keys go nowhere
}

// A lenient integer field (a fraction reads as absent) still keeps both
// ends of the signed 64-bit range exactly and refuses what lies past them;
// unlike a checked one it takes any whole float inside the range.
TEST(BuilderTool, LenientIntegerAtTheRangeEnds) {
  // Returns the whole result where outcome() would give only text, because the rows need the
  // stored number as well as the refusal.
  auto expires = [](const char* value) {
    return build_typed_grain("tool", json::parse(std::string(R"({"tool_name":"t","expires_at_sec":)") + value + "}"));
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // -2^63 is exactly representable as a double, so the float form of kMin loses nothing.
  // 9007199254740994.0 is refused as created_at but accepted here.
  const std::pair<const char*, std::int64_t> kept[] = {
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"-9.223372036854775808e18", kMin},
      {"9007199254740994.0", 9007199254740994},
  };
  for (const auto& [value, expected] : kept) {
    auto r = expires(value);
    // ASSERT stops the test before the next line dereferences a result without a value. The
    // streamed r.error() is evaluated only when the assertion fails.
    ASSERT_TRUE(r.has_value()) << value << ": " << r.error().to_string();
    EXPECT_EQ(std::get<core::Tool>(*r).expires_at_sec, expected) << value;
  }
  const std::string range = v("expires_at_sec must be an integer between -9223372036854775808 and 9223372036854775807, got ");
  // 9.223372036854775808e18 is 2^63, one past kMax. kMax converted to double rounds up to that
  // same number, so a range check using "not greater than" on doubles would let it through; the
  // upper bound has to be strict.
  for (const char* value : {"9223372036854775808", "9.223372036854775808e18", "-9.3e18"}) {
    auto r = expires(value);
    ASSERT_FALSE(r.has_value()) << value;
    EXPECT_TRUE(r.error().to_string().starts_with(range)) << value << ": " << r.error().to_string();
  }
}

// The kind is read first, then the workflow must be present, and only then come the needs of the
// kind: an interval trigger without workflow and interval_secs is told about the workflow. Bad
// concurrency text is reported before a missing interval_secs. A kind that isn't a string counts
// as missing.
TEST(BuilderTrigger, KindsAndCoherence) {
  auto trig = [](const std::string& body) { return outcome("trigger", json::parse("{" + body + "}")); };
  const std::string w = R"("workflow":")" + kAddr + R"(")";
  // Unusable numbers read as absent and then fail the kind's own need: 60.0 and 4294967296 both
  // end as "needs a non-zero interval_secs", and at_ms 1.5 as missing, while -1 is accepted. A
  // null predicate counts as given. Of the composite members {"a":"x","b":1} only the text one
  // counts, which leaves one where two are needed.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {w, v("ADD trigger requires 'kind'")},
      {R"("kind":7,)" + w, v("ADD trigger requires 'kind'")},
      {R"("kind":"Interval")", v("unknown trigger kind 'Interval' (interval|schedule|once|polling|memory|webhook|manual|composite)")},
      {R"("kind":"interval")", v("ADD trigger requires 'workflow'")},
      {R"("kind":"interval","workflow":"  ","interval_secs":5)", v("a trigger must name the workflow it starts")},
      {R"("kind":"interval","interval_secs":60,)" + w, "ok"},
      {R"("kind":"interval","interval_secs":60.0,)" + w, v("a interval trigger needs a non-zero interval_secs")},
      {R"("kind":"interval","interval_secs":4294967296,)" + w, v("a interval trigger needs a non-zero interval_secs")},
      {R"("kind":"polling",)" + w, v("a polling trigger needs a non-zero interval_secs")},
      {R"("kind":"polling","interval_secs":30,"connector":"  ",)" + w, v("a polling trigger needs a connector name")},
      {R"("kind":"schedule","cron":" ",)" + w, v("a schedule trigger needs a cron expression")},
      {R"("kind":"schedule","cron":"not a cron",)" + w, "ok"},
      {R"("kind":"once","at_ms":-1,)" + w, "ok"},
      {R"("kind":"once","at_ms":1.5,)" + w, v("a once trigger needs at_ms")},
      {R"("kind":"memory","predicate":null,)" + w, "ok"},
      {R"("kind":"memory",)" + w, v("a memory trigger needs a predicate")},
      {R"("kind":"composite","members":{"a":"x","b":1},"predicate":{},)" + w, v("a composite trigger needs at least two members")},
      {R"("kind":"composite","members":{"a":"x","b":"y"},)" + w, v("a composite trigger needs a predicate over its members")},
      {R"("kind":"webhook",)" + w, "ok"},
      {R"("kind":"manual",)" + w, "ok"},
      {R"("kind":"interval","concurrency":"Forbid",)" + w, v("unknown concurrency 'Forbid' (forbid|allow|replace)")},
      {R"("kind":"webhook","catchup":"ALL",)" + w, v("unknown catchup 'ALL' (last|none|all)")},
      {R"("kind":"webhook","timezone":"Asia/Kolkata","config":{"int:timezone":"UTC"},)" + w,
       v("trigger declares timezone \"Asia/Kolkata\" but config \"int:timezone\" is \"UTC\" — they must agree (drop one)")},
  };
  for (const auto& c : cases) EXPECT_EQ(trig(c.body), c.expected) << c.body;

  auto t = built<core::Trigger>("trigger", (R"({"kind":"polling","workflow":"  SHA256:)" + kAddr +
      R"( ","interval_secs":30,"connector":"c","enabled":"false","dedup_key":["/id",3,"/ts"],
      "timezone":"UTC","config":{"a":1},"concurrency":1,"name":"n"})").c_str());
  // Outer blanks and the sha256: prefix, in either case, are removed, so equal workflows are
  // stored as equal text.
  EXPECT_EQ(t.workflow, kAddr);
  // The text "false" is not a boolean, so it is ignored and enabled keeps its default of true. In
  // the same way concurrency 1 leaves Forbid, while an unknown text there is refused.
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.dedup_key, (std::vector<std::string>{"/id", "/ts"}));
  // The timezone is copied into config beside the caller's keys. That is why a different
  // "int:timezone" given there is refused in the table above: one of the two values would be lost.
  EXPECT_EQ(t.config, json::parse(R"({"a":1,"int:timezone":"UTC"})"));
  EXPECT_EQ(t.concurrency, core::TriggerConcurrency::Forbid);
  EXPECT_EQ(t.common().extra_fields.at("name"), "n");
}

// This sink adds checks that the plain build leaves out: the cron fields, the timezone name and
// the form of the workflow address. It collects no grain, so the result carries only success or
// the error.
TEST(BuilderTrigger, ValidateOnlySinkRunsTheAuthoringCheck) {
  auto check = [](const std::string& body) {
    auto r = build_grain_from_json("trigger", json::parse(body), ValidateTriggerOnly());
    return r ? std::string("ok") : r.error().to_string();
  };
  const std::string w = R"("workflow":"sha256:)" + kAddr + R"(")";
  EXPECT_EQ(check(R"({"kind":"schedule","cron":"0 9 * * *","timezone":"America/New_York",)" + w + "}"), "ok");
  EXPECT_EQ(check(R"({"kind":"schedule","cron":"61 * * * *",)" + w + "}"),
            v("TRG-E006: schedule \"61 * * * *\" is unusable: invalid minute field '61': 61 is outside 0-59"));
  // rfind with position 0 can match only at the start, so this compares the beginning of the
  // message and leaves its tail open.
  EXPECT_EQ(check(R"({"kind":"schedule","cron":"0 9 * * *","timezone":"Mars/Olympus",)" + w + "}").rfind(
                v("TRG-E006: schedule \"0 9 * * *\" is unusable: timezone \"Mars/Olympus\""), 0),
            0u);
  EXPECT_EQ(check(R"({"kind":"webhook","workflow":"nothex"})").rfind(v("TRG-E002: workflow nothex does not resolve"), 0), 0u);
  // The plain build stores what the authoring check would refuse.
  EXPECT_EQ(outcome("trigger", R"({"kind":"schedule","cron":"61 * * * *","workflow":"w"})"), "ok");
}

// The sink decides what a build returns: this one yields the grain's address where CollectSink
// fills a vector. created_at is part of the input, and the whole hex text is compared, so a change
// in how this grain is written out shows up here.
TEST(BuilderSinks, AddressSinkMatchesTheRecordWriter) {
  auto r = build_grain_from_json("tool", json::parse(R"({"tool_name":"x","kind":"definition","created_at":1000})"),
                                 AddressSink());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->to_hex(), "9b299cee65e43ec566fbe6ba66470d08978fe58b90b5045a3223ff8edce16290");
}

// A blank goal description is refused even when "object" is usable; the fallback serves only a
// description that is missing or not a string. Event content is checked before the role, and
// content_blocks before token_usage. A null there is an error, not an absent value. A skill
// strategy may be an array, but then needs its three elements, so ["c","w"] is refused.
TEST(BuilderKinds, RefusalsOfTheKindSteps) {
  struct Case {
    const char* type;
    const char* fields;
    std::string expected;
  } cases[] = {
      {"observation", R"({"content":" \t\n"})", v("observation requires non-empty 'content'")},
      {"observation", R"({"content":5})", v("observation requires non-empty 'content'")},
      // The kind step comes before the envelope's confidence check.
      {"observation", R"({"confidence":2})", v("observation requires non-empty 'content'")},
      {"goal", R"({"description":"  ","object":"x"})",
       v("goal requires non-empty 'description' (or 'object' as fallback)")},
      {"goal", R"({"object":" "})", v("goal requires non-empty 'description' (or 'object' as fallback)")},
      {"goal", "{}", v("goal requires non-empty 'description' (or 'object' as fallback)")},
      {"event", R"({"content":"   "})", v("event requires non-empty 'content'")},
      {"event", R"({"role":"bad","content_blocks":[]})", v("event requires non-empty 'content'")},
      {"event", R"({"content":"hi","role":"Assistant"})",
       v("event 'role' must be user, assistant, system, or tool, got \"Assistant\"")},
      {"event", R"({"content":"hi","role":""})", v("event 'role' must be user, assistant, system, or tool, got \"\"")},
      {"event", R"({"content":"hi","content_blocks":null,"token_usage":null})",
       v("event 'content_blocks' invalid: invalid type: null, expected a sequence")},
      {"event", R"({"content":"hi","content_blocks":[{"type":"text"}]})",
       v("event 'content_blocks' invalid: missing field `text`")},
      {"event", R"({"content":"hi","token_usage":{"input_tokens":10}})",
       v("event 'token_usage' invalid: missing field `output_tokens`")},
      {"event", R"({"content":"hi","token_usage":{"input_tokens":10,"output_tokens":-1}})",
       v("event 'token_usage' invalid: invalid value: integer `-1`, expected u32")},
      {"consent", R"({"user_id":" "})", v("consent requires non-empty 'subject_did'")},
      {"consent", "{}", v("consent requires non-empty 'subject_did'")},
      {"consent", R"({"subject_did":"did:a"})", v("consent grains require a non-empty 'user_id' field")},
      {"consent", R"({"subject_did":"did:a","user_id":7})", v("consent grains require a non-empty 'user_id' field")},
      {"consent", R"({"subject_did":"did:a","user_id":"   "})", v("consent grains require a non-empty 'user_id' field")},
      {"skill", R"({"name":"   ","description":"d"})", v("skill requires non-empty 'name'")},
      {"skill", R"({"name":5})", v("skill requires non-empty 'name'")},
      {"skill", R"({"name":"n"})", v("skill requires non-empty 'description'")},
      {"skill", R"({"name":"n","description":"d","proficiency":1.5})",
       v("proficiency must be between 0.0 and 1.0, got 1.5")},
      {"skill", R"({"name":"n","description":"d","proficiency":-0.25})",
       v("proficiency must be between 0.0 and 1.0, got -0.25")},
      {"skill", R"({"name":"n","description":"d","practice_count":4294967299})",
       v("skill practice_count 4294967299 is out of range (0 to 4294967295)")},
      {"skill", R"({"name":"n","description":"d","strategies":null})",
       v("skill 'strategies' invalid: invalid type: null, expected a sequence")},
      {"skill", R"({"name":"n","description":"d","strategies":[["c","w"]]})",
       v("skill 'strategies' invalid: invalid length 2, expected struct SkillStrategy with 3 elements")},
      {"skill", R"({"name":"n","description":"d","strategies":[{"condition":"c"}]})",
       v("skill 'strategies' invalid: missing field `workflow`")},
      {"skill", R"({"name":"n","description":"d","strategies":[{"workflow":"w","description":7}]})",
       v("skill 'strategies' invalid: invalid type: integer `7`, expected a string")},
      {"state", R"({"plan":["a"],"history":[1],"confidence":2})", v("confidence must be between 0.0 and 1.0, got 2")},
      {"reasoning", "{}", "ok"},
      {"consensus", "{}", "ok"},
      {"state", "{}", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.type, c.fields), c.expected) << c.type << " " << c.fields;
}

TEST(BuilderKinds, ObservationAndGoalReads) {
  auto o = built<core::Observation>("observation", R"({"content":"  it rained ","observer_id":3,"frame_id":"f",
                                                       "compression_ratio":0.5,"subject":""})");
  // An ill-typed observer_id falls back to "unknown" instead of refusing the build, and a missing
  // observer_type to "agent".
  EXPECT_EQ(o.observer_id, "unknown");
  EXPECT_EQ(o.observer_type, "agent");
  EXPECT_EQ(o.subject, "");
  // The content is stored in the object member, with its outer blanks kept.
  EXPECT_EQ(o.object, "  it rained ");
  EXPECT_EQ(o.frame_id, std::nullopt);
  EXPECT_TRUE(o.common().extra_fields.empty());
  EXPECT_EQ(o.common().context, std::nullopt);
  // The text is named once: `object` may repeat the content, never replace it.
  EXPECT_EQ(built<core::Observation>("observation", R"({"content":"c","object":"c"})").object, "c");
  const std::string both = v("observation takes its text as 'content' or as 'object', not two different texts: "
                             "the object would replace the content");
  // An empty object text is still a different text from "c", so it is refused rather than treated
  // as missing.
  EXPECT_EQ(outcome("observation", R"({"content":"c","object":""})"), both);
  EXPECT_EQ(outcome("observation", R"({"content":"it rained","object":"weather"})"), both);

  auto g = built<core::Goal>("goal", R"({"description":9,"object":"ship","goal_state":"failed","priority":"high",
                                        "progress":0.5,"state":"x"})");
  // The description 9 is not a string, so the object serves as the description while also staying
  // in its own member.
  EXPECT_EQ(g.description, "ship");
  EXPECT_EQ(g.object, "ship");
  // "failed" in the input neither refuses the build nor changes the state: the goal is Active. The
  // text given for priority is dropped as ill-typed, and only "state", which is no key of a goal,
  // is left for the extras.
  EXPECT_EQ(g.goal_state, core::GoalState::Active);
  EXPECT_EQ(g.priority, std::nullopt);
  EXPECT_EQ(g.progress, 0.5);
  EXPECT_EQ(g.common().extra_fields, (std::map<std::string, json>{{"state", "x"}}));
}

TEST(BuilderKinds, EventAndStateReads) {
  // Blocks and token usage may be positional arrays as well as objects: the tag comes first, then
  // the fields in order, and trailing optional ones may be left out. So [10,2] means 10 input and
  // 2 output tokens. A role that isn't a string reads as absent, unlike a wrong text.
  auto e = built<core::Event>("event", R"({"content":"hi","role":3,"run_id":null,"session_id":"s",
      "content_blocks":[["tool_result","u","c"]],"token_usage":[10,2]})");
  EXPECT_EQ(e.role, std::nullopt);
  EXPECT_EQ(e.run_id, std::nullopt);
  EXPECT_EQ(e.session_id, "s");
  ASSERT_TRUE(e.content_blocks && e.content_blocks->size() == 1);
  EXPECT_EQ(std::get<core::ToolResultBlock>(e.content_blocks->front()).is_error, std::nullopt);
  EXPECT_EQ(e.token_usage, (core::TokenUsage{10, 2, std::nullopt, std::nullopt}));
  // An empty list is kept as present and must not collapse into an absent one.
  EXPECT_TRUE(built<core::Event>("event", R"({"content":"hi","content_blocks":[]})").content_blocks->empty());
  EXPECT_EQ(built<core::Event>("event", R"({"content":"hi","run_id":"r1"})").run_id, "r1");

  auto empty = built<core::State>("state", "{}");
  // A state without any context gets an empty object, not null, so readers can look up keys at
  // once.
  EXPECT_EQ(empty.context, json::object());
  EXPECT_EQ(empty.plan, std::nullopt);
  // "context" wins as soon as the key is there: its null is stored, and "data" is not consulted.
  // Plan keeps only strings, while history keeps any JSON value.
  auto both = built<core::State>("state", R"({"context":null,"data":5,"plan":["a",1,"b",null],"history":[1,{"x":2},"s"]})");
  EXPECT_TRUE(both.context.is_null());
  EXPECT_EQ(both.plan, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(both.history, (std::vector<json>{1, {{"x", 2}}, "s"}));
  EXPECT_TRUE(both.common().extra_fields.empty()) << "data is on the state's list";
  // The state's own context and the envelope's context are separate members; filling the first
  // must leave the second unset.
  EXPECT_EQ(both.common().context, std::nullopt);
  // Without "context" the value of "data" is used, ahead of "context_data". A plan or history that
  // isn't an array reads as absent.
  auto data = built<core::State>("state", R"({"data":{"k":1},"context_data":2,"plan":"a","history":{}})");
  EXPECT_EQ(data.context, (json{{"k", 1}}));
  EXPECT_EQ(data.plan, std::nullopt);
  EXPECT_EQ(data.history, std::nullopt);
  EXPECT_EQ(built<core::State>("state", R"({"plan":[]})").plan, std::vector<std::string>{});
}

TEST(BuilderKinds, ReasoningConsensusConsentReads) {
  auto r = built<core::Reasoning>("reasoning", R"({"premises":["a"],"conclusion":5,"inference_method":"m"})");
  EXPECT_TRUE(r.premises.empty());
  EXPECT_EQ(r.conclusion, std::nullopt);
  EXPECT_EQ(r.inference_method, "m");
  EXPECT_TRUE(r.common().extra_fields.empty());

  // The threshold isn't limited to 1, as 2 is stored unchanged. Counts accept the whole float 3.0
  // and keep the 64-bit maximum exactly. The non-string observer is skipped, and dissent_grains,
  // being no array, gives an empty list.
  auto c = built<core::Consensus>("consensus", R"({"participating_observers":["a",2,"b"],"dissent_grains":"x",
      "threshold":2,"agreement_count":3.0,"dissent_count":9223372036854775807})");
  EXPECT_EQ(c.participating_observers, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c.dissent_grains.empty());
  EXPECT_EQ(c.threshold, 2.0);
  EXPECT_EQ(c.agreement_count, 3);
  EXPECT_EQ(c.dissent_count, std::numeric_limits<std::int64_t>::max());
  // A fraction is refused here, while several other integer fields in these tests read one as
  // absent.
  EXPECT_THAT(outcome("consensus", R"({"agreement_count":3.5})"), ::testing::HasSubstr("agreement_count must be"));

  auto k = built<core::Consent>("consent", R"({"subject_did":" did:a ","user_id":"u","is_withdrawal":"true",
      "grantee_did":"","witness_dids":["w"]})");
  EXPECT_EQ(k.subject_did, " did:a ");
  // The text "true" leaves the flag unset, which stays distinct from a stored true or false.
  EXPECT_EQ(k.is_withdrawal, std::nullopt);
  EXPECT_EQ(k.grantee_did, "");
  EXPECT_TRUE(k.witness_dids.empty());
  EXPECT_EQ(k.common().user_id, "u");
  EXPECT_EQ(built<core::Consent>("consent", R"({"subject_did":"d","user_id":"u","is_withdrawal":true})").is_withdrawal,
            true);
}

TEST(BuilderKinds, SkillReads) {
  auto s = built<core::Skill>("skill", R"({"name":" n ","description":"d","allowed_tools":["search",5,null,"fetch"],
      "resources":"r","proficiency":0.3,"practice_count":3.0,"transferable":"true",
      "strategies":[["c","w",null],{"condition":"c2","workflow":"w2","weight":1}]})");
  EXPECT_EQ(s.name, " n ");
  EXPECT_EQ(s.allowed_tools, (std::vector<std::string>{"search", "fetch"}));
  EXPECT_TRUE(s.resources.empty());
  // Proficiency has no separate copy to check here: its value becomes the grain's confidence.
  EXPECT_EQ(s.common().confidence, 0.3);
  // The skill's count accepts the whole float 3.0, unlike a workflow's max_cycles.
  EXPECT_EQ(s.practice_count, 3u);
  EXPECT_EQ(s.transferable, std::nullopt);
  // A null third element and a missing description both mean no description, and the unknown key
  // "weight" is ignored.
  EXPECT_EQ(s.strategies, (std::vector<core::SkillStrategy>{{"c", "w", std::nullopt}, {"c2", "w2", std::nullopt}}));
  // The envelope's confidence, read after the kind step, wins.
  EXPECT_EQ(built<core::Skill>("skill", R"({"name":"n","description":"d","proficiency":0.3,"confidence":0.8})")
                .common()
                .confidence,
            0.8);
  // A negative count reads as absent, whereas one past 32 bits is refused in the table above.
  EXPECT_EQ(built<core::Skill>("skill", R"({"name":"n","description":"d","practice_count":-2})").practice_count,
            std::nullopt);
  // Both ends of the proficiency range are inclusive, and whole numbers are accepted as well as
  // fractions.
  EXPECT_EQ(outcome("skill", R"({"name":"n","description":"d","proficiency":0})"), "ok");
  EXPECT_EQ(outcome("skill", R"({"name":"n","description":"d","proficiency":1})"), "ok");
}

// Walks the registry's own list, so a kind registered there without a build branch fails here.
// Empty input is enough: refusals over missing required fields are expected, and only the "has no
// builder" text counts as a failure.
TEST(BuilderKinds, EveryHostAddableKindHasABranch) {
  for (std::string_view name : core::registry::host_addable_type_names()) {
    auto r = build_typed_grain(name, json::object());
    if (!r) {
      EXPECT_EQ(r.error().to_string().find("has no builder"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace kelno::cal
