/*
 * Covers the way from a tool definition to its pin. The first tests feed hand-made definitions to
 * pin_from_definition and parse_decide and compare the sorted JSON or the full error text. The
 * later ones fill a store with definitions and execution records and look definitions up by name.
 * There the newest definition of a name in the namespace must win, and a slower reading that
 * decodes whole grains serves as the reference.
 */
#include <gtest/gtest.h>

#include <string>

#include "cal/memory_dir.hpp"
#include "core/grain/tool.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run/manifest/tool_pin.hpp"
#include "store/recall/grain_page.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"

namespace kelno::run::manifest {
namespace {

// Repeats one character to a full hash of 64. It must be a hex digit, since the result of from_hex
// is used without a check.
core::Hash pin_hash(char c) { return *core::Hash::from_hex(std::string(64, c)); }

// A Tool grain decoded from `fields` (a JSON object of full field names).
core::DeserializedGrain definition(std::string_view fields) {
  core::DeserializedGrain g{core::MgHeader{}, core::GrainType::Tool, {}, pin_hash('a')};
  // Text that does not parse gives a definition without fields, which then shows up in a test as a
  // grain that is no definition.
  const core::Json parsed = core::parse_json(fields).value_or(core::Json::object());
  for (auto it = parsed.begin(); it != parsed.end(); ++it) g.fields.emplace(it.key(), *it);
  return g;
}

// Returns the pin as JSON with sorted keys, or the error text when the definition is refused. Both
// outcomes are strings, so accepted and refused definitions can be checked in the same way.
std::string pin(std::string_view node, std::string_view fields) {
  auto p = pin_from_definition(node, pin_hash('a'), definition(fields));
  return p ? core::write_sorted(pinned_tool_to_json(*p)) : p.error().to_string();
}

// The same 64 letters serve as the tool's hash and, in some definitions, as the address of its
// code.
const std::string kA(64, 'a');

TEST(ToolPin, PinsHostClientAndDecisionTools) {
  // The tool name comes from the definition when it has one. The cases below have none, and the
  // node's name takes its place.
  EXPECT_EQ(pin("fetch", R"({"kind":"definition","tool_name":"http.get"})"),
            R"({"executor":"host","node":"fetch","tool_hash":")" + kA + R"(","tool_name":"http.get"})");
  EXPECT_EQ(pin("ask", R"({"kind":"definition","executor_kind":"client","ask_kind":"confirmation"})"),
            R"({"ask_kind":"confirmation","executor":"client","node":"ask","tool_hash":")" + kA +
                R"(","tool_name":"ask"})");
  // Without a `decide` member the answer goes to a state key named after the node, here "d". The
  // runtime "native" is accepted on a decision node and does not appear in the pin.
  EXPECT_EQ(pin("d", R"({"kind":"definition","executor_uri":"kelno://decide","runtime":"native"})"),
            R"({"decide":{"into":"d"},"executor":"decide","node":"d","tool_hash":")" + kA + R"(","tool_name":"d"})");
  // A bare address of 64 hex digits in upper case is accepted. The pin holds it in lower case with
  // the cas prefix, so different spellings of an address end as one.
  const std::string upper(64, 'A');
  EXPECT_EQ(pin("m", R"({"kind":"definition","executor_uri":")" + upper +
                         R"(","runtime":"wasm32-kelno","runtime_limits":{"max_response_bytes":2048}})"),
            R"({"executor":"host","executor_uri":"cas://sha256:)" + kA +
                R"(","node":"m","runtime":"wasm32-kelno","runtime_limits":{"max_response_bytes":2048},"tool_hash":")" +
                kA + R"(","tool_name":"m"})");
  // Ceilings on a native tool are ignored, however wrong.
  EXPECT_EQ(pin("n", R"({"kind":"definition","runtime_limits":{"max_response_bytes":0},"capabilities":null})"),
            R"({"executor":"host","node":"n","tool_hash":")" + kA + R"(","tool_name":"n"})");
  // An ask_kind of "approval" on a host tool is accepted and dropped from the pin, whereas
  // "confirmation" on a host tool is refused in the next test.
  EXPECT_EQ(pin("h", R"({"kind":"definition","ask_kind":"approval"})"),
            R"({"executor":"host","node":"h","tool_hash":")" + kA + R"(","tool_name":"h"})");
}

TEST(ToolPin, RefusalsInTheirOrder) {
  const std::string e18 = "RUN-E018: code execution refused — failed condition: ";
  const std::string cas = "cas://sha256:";
  struct Case {
    std::string node;
    std::string fields;
    std::string error;
  };
  // Some rows show which check comes first. Capabilities given as {} on a native tool are refused
  // for the runtime, although {} is not an array either; the complaint about the shape appears
  // once the runtime allows capabilities, as with the value 5. Null capabilities count as none
  // declared. The row with 65 letters has no tool_name, so the limit of 64 falls on the node's
  // name, and the address with 63 digits is one short.
  const Case cases[] = {
      {"n", R"({"tool_name":"x"})",
       "RUN-E004: unresolved reference: node 'n' binds " + kA + " which is not a Tool Definition (kind = \"execution\")"},
      {std::string(65, 'x'), R"({"kind":"definition"})",
       "RUN-E004: unresolved reference: node '" + std::string(65, 'x') + "' binds " + kA + " whose tool_name \"" +
           std::string(65, 'x') + "\" is not a valid tool name (1-64 chars of [A-Za-z0-9_.-])"},
      {"a/b", R"({"kind":"definition"})",
       "RUN-E004: unresolved reference: node 'a/b' binds " + kA +
           " whose tool_name \"a/b\" is not a valid tool name (1-64 chars of [A-Za-z0-9_.-])"},
      {"c", R"({"kind":"definition","executor_kind":"client","executor_uri":"kelno://decide"})",
       e18 + "node 'c' binds a client tool carrying executor_uri \"kelno://decide\" — a client tool is answered by a "
             "person through `run respond`, so it has no executor to name"},
      {"u", R"({"kind":"definition","executor_uri":")" + cas + std::string(63, 'a') + R"("})",
       e18 + "node 'u' names executor_uri \"" + cas + std::string(63, 'a') +
           "\", which this build cannot dispatch — the only executable form is a content address, "
           "cas://sha256:<64 hex>"},
      {"u", R"({"kind":"definition","executor_uri":"CAS://SHA256:)" + kA + R"("})",
       e18 + "node 'u' names executor_uri \"CAS://SHA256:" + kA +
           "\", which this build cannot dispatch — the only executable form is a content address, "
           "cas://sha256:<64 hex>"},
      {"d", R"({"kind":"definition","executor_uri":"kelno://decide","runtime":"wasm32-kelno"})",
       e18 + "node 'd' is a decision node (kelno://decide) but declares runtime \"wasm32-kelno\" — the host's "
             "decision backend answers it, and there is no code to run"},
      {"r", R"({"kind":"definition","runtime":"wasm32-kelno"})",
       e18 + "node 'r' declares runtime \"wasm32-kelno\" but names no executor_uri — a runtime routes a code blob, "
             "and there is none"},
      {"r", R"({"kind":"definition","executor_uri":")" + kA + R"(","runtime":"python"})",
       e18 + "node 'r' declares runtime \"python\", which this build cannot dispatch — accepted: native, "
             "wasm32-kelno, wasm32-kelno-io"},
      {"c", R"({"kind":"definition","capabilities":{}})",
       e18 + "node 'c' declares capabilities but its runtime is \"native\" — capabilities require runtime "
             "\"wasm32-kelno-io\""},
      {"c", R"({"kind":"definition","executor_uri":")" + kA + R"(","runtime":"wasm32-kelno-io","capabilities":null})",
       e18 + "node 'c' declares runtime \"wasm32-kelno-io\" but no capabilities — a capability runtime with an "
             "empty declaration can reach nothing; use \"wasm32-kelno\" for a pure module"},
      {"c", R"({"kind":"definition","executor_uri":")" + kA + R"(","runtime":"wasm32-kelno","capabilities":[]})",
       e18 + "node 'c' declares capabilities but its runtime is \"wasm32-kelno\" — capabilities require runtime "
             "\"wasm32-kelno-io\""},
      {"c", R"({"kind":"definition","executor_uri":")" + kA + R"(","runtime":"wasm32-kelno-io","capabilities":5})",
       e18 + "node 'c' declares malformed capabilities: 'capabilities' must be an array of capability objects"},
      {"t", R"({"kind":"definition","executor_uri":")" + kA +
                R"(","runtime":"wasm32-kelno","runtime_limits":{"max_request_bytes":0}})",
       "RUN-E028: node 't' declares an invalid transfer ceiling: runtime_limits.max_request_bytes is 0 — a transfer "
       "ceiling of zero bytes admits nothing; omit it for the 1048576-byte default. Declare 1..=33554432 bytes (32 "
       "MiB), or omit it for the 1048576-byte (1 MiB) default"},
      {"k", R"({"kind":"definition","ask_kind":"confirmation"})",
       "RUN-E019: invalid workflow: node 'k' declares ask_kind on a host tool — only a client tool is answered by "
       "a person, so only a client tool has an ask kind"},
      {"k", R"({"kind":"definition","executor_kind":"client","ask_kind":"Confirmation"})",
       "RUN-E019: invalid workflow: node 'k' declares ask_kind \"Confirmation\", which this build does not "
       "understand — accepted: approval, confirmation"},
  };
  for (const Case& c : cases) EXPECT_EQ(pin(c.node, c.fields), c.error) << c.fields;
  // A tool name of 64 letters is accepted.
  EXPECT_EQ(pin(std::string(64, 'x'), R"({"kind":"definition"})").rfind("{", 0), 0u);
}

TEST(ToolPin, ParseDecideRefusals) {
  // Gives the parsed `decide` value as sorted JSON, or the error text, for a node named "d". The
  // text must be valid JSON, because the parse result is used without a check.
  auto decide = [](const char* text) {
    const core::Json v = *core::parse_json(text);
    auto r = parse_decide("d", &v);
    return r ? core::write_sorted(*r) : r.error().to_string();
  };
  const std::string lead = "RUN-E019: invalid workflow: decision node 'd': ";
  EXPECT_EQ(decide(R"({"into":"answer"})"), R"({"into":"answer"})");
  // A JSON null is treated like a missing value: `into` falls back to the node's name and nothing
  // is refused.
  EXPECT_EQ(decide("null"), R"({"into":"d"})");
  EXPECT_EQ(decide("[]"), lead + "`decide` must be an object");
  // Of two unknown keys the first in sorted order is named, so "beta" is reported although "zeta"
  // is written before it.
  EXPECT_EQ(decide(R"({"zeta":1,"beta":2})"), lead + "unknown `decide` key \"beta\" (accepted: questions, into)");
  EXPECT_EQ(decide(R"({"into":"$x"})"), lead + "`into` must be a non-empty state key not starting with '$', got \"$x\"");
  EXPECT_EQ(decide(R"({"into":""})"), lead + "`into` must be a non-empty state key not starting with '$', got \"\"");
  // A value that is no string is shown as plain JSON, so 5 appears without quotes, unlike "$x"
  // above.
  EXPECT_EQ(decide(R"({"into":5})"), lead + "`into` must be a non-empty state key not starting with '$', got 5");

  // Questions are read with the decision layer's own reader and pinned in
  // its normalised wire form (criteria aliases resolved, null criteria gone).
  EXPECT_EQ(decide(R"({"questions":{"ok":{"type":"noul","instructions":"Ship?","criteria":{"yes":"y","no":"n"}},)"
                   R"("lvl":{"type":"score","instructions":"How bad?","criteria":["low","high"],"extra":1},)"
                   R"("pick":{"type":"choice","instructions":"Which?","criteria":{"b":"B","a":"A"}},)"
                   R"("bare":{"type":"noul","instructions":"Any?","criteria":null}}})"),
            R"({"into":"d","questions":{"bare":{"instructions":"Any?","type":"noul"},)"
            R"("lvl":{"criteria":["low","high"],"instructions":"How bad?","type":"score"},)"
            R"("ok":{"criteria":{"false":"n","true":"y"},"instructions":"Ship?","type":"noul"},)"
            R"("pick":{"criteria":{"a":"A","b":"B"},"instructions":"Which?","type":"choice"}}})");
  // Leaving `questions` out is accepted, as the cases above show, but an empty object is refused.
  EXPECT_EQ(decide(R"({"questions":{}})"), lead + "DEC-E006: invalid decision question: no questions");
  EXPECT_EQ(decide(R"({"questions":[]})"),
            lead + "DEC-E006: invalid decision question: `questions` must be a JSON object of id → question");
  // One level is below the smallest accepted count of 2. The message also names the question's id,
  // "a".
  EXPECT_EQ(decide(R"({"questions":{"a":{"type":"score","instructions":"x","criteria":["only"]}}})"),
            lead + "DEC-E006: invalid decision question: \"a\": a score needs 2..=10 levels, got 1");
  // The first failing question in id order is the one reported.
  EXPECT_EQ(decide(R"({"questions":{"z":{"type":"maybe","instructions":"x"},"b":{"type":"noul"}}})"),
            lead + "DEC-E006: invalid decision question: \"b\": missing string `instructions`");
}

TEST(ToolPin, FindsTheNewestDefinitionAmongManyToolGrains) {
  cal::testing_support::MemoryDir dir;
  auto store = dir.open("m.db");
  ASSERT_TRUE(store);
  // Stores a tool and returns its hash. If storing fails the test is marked as failed and a filler
  // hash is returned, so that the lambda still has a value to give.
  auto add_tool = [&](std::string name, bool def, std::int64_t created, std::string ns = "shared") {
    core::Tool t(std::move(name));
    t.kind = def ? core::ToolKind::Definition : core::ToolKind::Execution;
    t.common().created_at = created;
    t.common().namespace_ = std::move(ns);
    auto h = store::add(*store, t);
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? *h : pin_hash('0');
  };
  const core::Hash old_def = add_tool("search", true, 100);
  const core::Hash new_def = add_tool("search", true, 200);
  // This is the newest definition of the name by time, 300 against 200, but it lies in another
  // namespace and must not be chosen.
  add_tool("search", true, 300, "elsewhere");
  // More execution records than one page holds, all newer than the definitions.
  std::vector<core::Tool> records;
  // The times run from 1000 to 2499, all later than 200. A search that reads the newest grains
  // first has to get past these records before it meets a definition. The kind is left as the
  // constructor sets it.
  for (int i = 0; i < 1500; ++i) {
    core::Tool t("search");
    t.common().created_at = 1000 + i;
    t.common().namespace_ = "shared";
    records.push_back(std::move(t));
  }
  // The batch holds pointers into `records`, so the vector must be complete before this loop;
  // growing it later could move the tools and leave the pointers dangling.
  std::vector<const core::AddableDyn*> batch;
  for (const core::Tool& t : records) batch.push_back(&t);
  ASSERT_TRUE(store::add_batch_inner(*store, batch));
  auto found = find_definition_by_name(*store, "shared", "search");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, new_def);
  EXPECT_NE(found->first, old_def);
  EXPECT_FALSE(find_definition_by_name(*store, "shared", "other"));
  // The name exists, but not in this namespace.
  EXPECT_FALSE(find_definition_by_name(*store, "nowhere", "search"));
  // Several names in one pass: each gets its own newest definition.
  const auto both = find_definitions_by_name(*store, "shared", {"search", "other", "fetch"});
  // Three names are asked for and one entry comes back: names without a definition are left out
  // and do not appear as empty entries.
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both.at("search").first, new_def);
}

// The names' newest definitions as a reading that decodes every Tool grain
// of the namespace finds them.
std::map<std::string, core::Hash> decoded_newest(store::Kelno& store, std::string_view ns,
                                                 const std::set<std::string, std::less<>>& names) {
  // Holds the best candidate so far for a name, as its creation time and its hash.
  std::map<std::string, std::pair<std::int64_t, core::Hash>> best;
  std::optional<std::int64_t> before;
  // Walks the grains in pages of 100. The cursor from one page is handed to the next request, and
  // the loop ends when a page gives no cursor.
  do {
    auto page = store::grains_of_type_page(store, ns, core::GrainType::Tool, before, 100);
    // A failed read gives an empty map, which the size check in the test then turns into a
    // failure.
    if (!page) return {};
    for (const core::DeserializedGrain& g : page->grains) {
      const auto name = g.get_str("tool_name");
      // Execution records, tools without a name and names not asked for are passed over before
      // they can become candidates.
      if (g.get_str("kind") != "definition" || !name || !names.contains(*name)) continue;
      // The key orders by time first and by the hash in hex second. A missing creation time counts
      // as 0, so such a grain loses to one with a positive time.
      const std::pair<std::int64_t, std::string> key{g.get_i64("created_at").value_or(0), g.hash.to_hex()};
      // The first grain of a name is put in at once. A later one replaces it when its key is
      // greater: a definition from 200 replaces one from 100, and with two from 500 the greater
      // hash stays, whichever was read first.
      auto [it, fresh] = best.try_emplace(std::string(*name), key.first, g.hash);
      if (!fresh && std::pair{it->second.first, it->second.second.to_hex()} < key) it->second = {key.first, g.hash};
    }
    before = page->next_before;
  } while (before);
  std::map<std::string, core::Hash> out;
  for (const auto& [name, found] : best) out.emplace(name, found.second);
  return out;
}

TEST(ToolPin, ReadingNamesInPlaceFindsWhatDecodingEveryToolGrainFinds) {
  cal::testing_support::MemoryDir dir;
  auto store = dir.open("m.db");
  ASSERT_TRUE(store);
  // Builds a tool in the namespace "team" without storing it, so a test can change it first or
  // pass it to supersede or to a batch.
  auto tool = [](std::string name, bool def, std::int64_t created) {
    core::Tool t(std::move(name));
    t.kind = def ? core::ToolKind::Definition : core::ToolKind::Execution;
    t.common().created_at = created;
    t.common().namespace_ = "team";
    return t;
  };
  auto add = [&](const core::Tool& t) {
    auto h = store::add(*store, t);
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? *h : pin_hash('0');
  };
  // Two definitions created at the same moment: the greater address wins.
  core::Tool tied_a = tool("tied", true, 500);
  core::Tool tied_b = tool("tied", true, 500);
  // The description is the one thing that sets the two tied tools apart; with the same name, kind
  // and time they would otherwise be alike.
  tied_b.tool_description = "the other one";
  add(tied_a);
  add(tied_b);
  // A definition superseded by a newer version, and one whose newer
  // version is older by its creation time: rows of both versions count.
  const core::Hash old_version = add(tool("versioned", true, 100));
  core::Tool newer = tool("versioned", true, 400);
  // The newer version, created at 400, must be found in place of the one from 100. Its hash is
  // kept in `superseding` for the check below.
  auto superseding = store::supersede(*store, old_version, newer);
  ASSERT_TRUE(superseding) << superseding.error().to_string();
  const core::Hash late_first = add(tool("backdated", true, 900));
  core::Tool backdated = tool("backdated", true, 50);
  // Here the superseding version is dated 50 and the superseded one 900. The superseded one is
  // still the expected result, because creation time decides and not which version replaced the
  // other.
  ASSERT_TRUE(store::supersede(*store, late_first, backdated));
  // More top-level entries than a record's fields are read in place for:
  // decoded whole instead.
  core::Tool wide = tool("wide", true, 700);
  // Forty extra fields make this record the wide one. It is dated 700 and the plain definition
  // stored after it 600, so a search that skipped the wide record would return the wrong hash.
  for (int i = 0; i < 40; ++i) wide.common().extra_fields.emplace("x" + std::to_string(i), i);
  add(wide);
  add(tool("wide", true, 600));
  // Execution records named as the definitions, newer than all of them, in
  // more than one batch; and definitions of names not asked for.
  std::vector<core::Tool> records;
  // Odd numbers give "tied" and even ones "versioned", with times from 2000 to 3199. They are
  // newer than the definitions asked for but are execution records, so none of them may be
  // returned.
  for (int i = 0; i < 1200; ++i) records.push_back(tool(i % 2 ? "tied" : "versioned", false, 2000 + i));
  records.push_back(tool("unasked", true, 3000));
  // The pointers refer to elements of `records`, which must not change from here until the batch
  // is stored.
  std::vector<const core::AddableDyn*> batch;
  for (const core::Tool& t : records) batch.push_back(&t);
  ASSERT_TRUE(store::add_batch_inner(*store, batch));

  const std::set<std::string, std::less<>> names{"tied", "versioned", "backdated", "wide", "missing"};
  const auto expected = decoded_newest(*store, "team", names);
  // Five names are asked for and "missing" has no definition, so four remain. This also catches a
  // reference reading that failed and returned nothing.
  ASSERT_EQ(expected.size(), 4u);
  // The reference is checked against known hashes before it is used, since two readings that agree
  // could still share a mistake.
  EXPECT_EQ(expected.at("versioned"), *superseding);
  EXPECT_EQ(expected.at("backdated"), late_first);
  std::map<std::string, core::Hash> found;
  for (const auto& [name, definition] : find_definitions_by_name(*store, "team", names)) {
    // The hash returned beside a definition must belong to that same grain, or a pin would name
    // one tool and describe another.
    EXPECT_EQ(definition.first, definition.second.hash) << name;
    found.emplace(name, definition.first);
  }
  // Comparing whole maps catches a wrong hash, a lost name and an extra one such as "unasked"
  // alike.
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace kelno::run::manifest
