/*
 * Covers the path from a pack directory to its report: reading the manifest and files, resolving
 * references into content addresses, checking tools and evalsets, and writing the report. Reading
 * yields entries in manifest order, and that order matters because a grain may refer only to
 * grains before it. Most tests write a small pack into a fresh directory and check the result or
 * how the refusal begins. The tool and evalset checks skip the reader and work on entries built by
 * hand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pack/addressing.hpp"
#include "pack/checks.hpp"
#include "pack/reader.hpp"
#include "pack/report.hpp"
#include "pack_dir.hpp"

namespace kelno::pack {
namespace {

using testing_support::PackDir;

// Returns a fixed word when the pack is read, so a case that should have been refused fails its
// comparison with a readable value.
std::string read_error(const PackDir& dir) {
  auto pack = read_pack(dir.path());
  return pack ? std::string("accepted") : pack.error();
}

TEST(PackReadTest, ManifestRefusals) {
  // Key names are case-sensitive, so "Grains" counts as no grains at all. A "hash" of the wrong
  // type is refused even when a usable "expected_hash" stands beside it. Refusals inside a section
  // begin with the path to the entry, such as queries.1 bad.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "pack.json names no \"pack\""},
      {"{}", "pack.json names no \"pack\""},
      {R"({"pack":"p","grains":{"a":"b"}})", "pack.json names neither \"grains\" nor \"bundle\""},
      {R"({"pack":"p","Grains":["a.json"]})", "pack.json names neither"},
      {R"({"pack":"p","grains":[3]})", "grains: expected a path or an object, got 3"},
      {R"({"pack":"p","grains":[{"path":"a"}]})", "a grain entry needs a \"file\""},
      {R"({"pack":"p","blobs":{"b":1}})", "blobs.b: expected a path string"},
      {R"({"pack":"p","bundle":"b","expect":[{"hash":5,"expected_hash":"x"}]})", "expect entries need a \"hash\""},
      {R"({"pack":"p","queries":{"1 bad":"RECALL facts"}})", "queries.1 bad: "},
      {R"({"pack":"p","templates":{"t":"{{x}}"}})", "templates.t: CAL-E042: "},
  };
  for (auto [manifest, want] : cases) {
    PackDir dir;
    dir.write("pack.json", manifest);
    EXPECT_TRUE(read_error(dir).starts_with(want)) << manifest << " -> " << read_error(dir);
  }
}

TEST(PackReadTest, EntriesFieldsAndDefaults) {
  PackDir dir;
  // The version is a number rather than a text, so the default "0.0.0" is used. The blob name
  // holds a colon to show that a reference takes everything after its first "blob:" as the name.
  dir.write("pack.json", R"({"pack":"p","version":3,"namespace":"team","blobs":{"b:x":"code.bin"},)"
                         R"("queries":{"q":{"body":"RECALL facts LIMIT 1"}},)"
                         R"("grains":["g/a.fact.json",{"file":"b.json","expected_hash":"  ABC "}],"zeta":1})");
  dir.write("code.bin", "bytes");
  // This grain gives both type keys and a numeric id. "type" decides the kind and "grain_type"
  // survives as an ordinary field. The unusable id is dropped and replaced by the file name
  // without its directory and last extension, so g/a.fact.json becomes "a.fact".
  dir.write("g/a.fact.json", R"({"type":"fact","grain_type":"kept","subject":"s","relation":"r","object":"o",)"
                             R"("id":7,"deep":[["blob:b:x"]],"plain":"Blob:b:x","blob:key":"blob:b:x"})");
  // Here "grain_type" stands in for the absent "type", the text id is kept, and the grain's own
  // namespace wins over the pack's "team".
  dir.write("b.json", R"({"grain_type":"fact","namespace":"own","id":"bee","subject":"s","relation":"r","object":"o"})");
  auto pack = read_pack(dir.path());
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->version, "0.0.0");
  ASSERT_EQ(pack->entries.size(), 2u);
  const Entry& a = pack->entries[0];
  EXPECT_EQ(a.id, "a.fact");
  EXPECT_EQ(a.grain_type, "fact");
  EXPECT_EQ(a.fields["grain_type"], "kept");
  EXPECT_FALSE(a.fields.contains("id"));
  EXPECT_EQ(a.fields["namespace"], "team");
  const std::string address = pack->blobs.at("b:x").address;
  EXPECT_TRUE(address.starts_with("cas://sha256:"));
  // Blob references are rewritten inside nested arrays as well; the prefix is case-sensitive, so
  // "Blob:b:x" stays plain text.
  EXPECT_EQ(a.fields["deep"][0][0], address);
  EXPECT_EQ(a.fields["plain"], "Blob:b:x");
  EXPECT_EQ(a.fields["blob:key"], address);  // the key stays, its value is rewritten
  const Entry& b = pack->entries[1];
  EXPECT_EQ(b.id, "bee");
  EXPECT_EQ(b.fields["namespace"], "own");
  // The expected hash is trimmed and lowercased when it is read, from "  ABC " to "abc".
  EXPECT_EQ(b.expected_hash, "abc");
  EXPECT_EQ(pack->registry.at("qry:q"), R"({"body":"RECALL facts LIMIT 1"})");
  EXPECT_EQ(pack->unread_keys, std::vector<std::string>{"zeta"});
}

TEST(PackReadTest, ExpectationsAndRegistryRowsInEachForm) {
  PackDir dir;
  dir.write("pack.json", R"({"pack":"p","bundle":"b","expect":[{"hash":"AB"},{"name":"n","expected_hash":"CD"}],)"
                         R"("queries":{"plain":"RECALL facts LIMIT 1","row":{"body":"RECALL goals"}},)"
                         R"("templates":{"t":"{{title}}"}})");
  auto pack = read_pack(dir.path());
  ASSERT_TRUE(pack) << pack.error();
  ASSERT_EQ(pack->expectations.size(), 2u);
  // An expectation without a name is called "grain". Its hash may come from "hash" or, as in the
  // second entry, from "expected_hash"; both are lowercased.
  EXPECT_EQ(pack->expectations[0].name, "grain");
  EXPECT_EQ(pack->expectations[0].hash, "ab");
  EXPECT_EQ(pack->expectations[1].name, "n");
  EXPECT_EQ(pack->expectations[1].hash, "cd");
  // A plain text is a row with only its body (or source) set.
  EXPECT_EQ(pack->registry.at("qry:plain"),
            R"({"body":"RECALL facts LIMIT 1","description":"","params":[],"last_run_at":null,"updated_at":null})");
  // A row given as an object is stored as written, without the defaults that a plain text
  // receives.
  EXPECT_EQ(pack->registry.at("qry:row"), R"({"body":"RECALL goals"})");
  EXPECT_EQ(pack->registry.at("tpl:t"), R"({"source":"{{title}}","description":"","parent":null,"grain_types":[],)"
                                        R"("last_run_at":null,"updated_at":null})");
}

TEST(PackReadTest, FileRefusals) {
  struct Case {
    const char* grain;
    const char* file;
    const char* want;
  };
  // In the fourth case a bare "blob:" still counts as a reference, to a blob with an empty name,
  // and is refused as undeclared instead of being kept as text.
  const Case cases[] = {
      {"a.json", R"({"subject":"s"})", "a.json: names no \"type\""},
      {"a.json", R"([1])", "a.json: expected one JSON object"},
      {"a.json", "{", "a.json: not JSON: "},
      {"a.json", R"({"type":"fact","x":"blob:"})", "a.json: names blob:, which pack.json does not declare"},
      {"/etc/hostname", "{}", "/etc/hostname: not inside the pack directory"},
      {"missing.json", "", "missing.json: No such file or directory"},
  };
  for (const Case& c : cases) {
    PackDir dir;
    dir.write("pack.json", std::string(R"({"pack":"p","grains":[")") + c.grain + "\"]}");
    // Only a.json is ever written. The absolute path must be refused for its location, whatever
    // that file holds, and missing.json has to stay absent.
    if (std::string(c.grain) == "a.json") dir.write("a.json", c.file);
    EXPECT_NE(read_error(dir).find(c.want), std::string::npos) << c.grain << " -> " << read_error(dir);
  }
}

TEST(PackReadTest, PathsThatLeaveThePackOrAreNotFilesAreRefused) {
  PackDir outside;
  outside.write("secret.bin", "s");
  PackDir dir;
  // The link's own path lies inside the pack but its target does not, so this passes only if links
  // are followed before the location is judged.
  std::filesystem::create_symlink(outside.path() / "secret.bin", dir.path() / "link.bin");
  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // checked before the open or this test would hang.
  ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  dir.write("pack.json", R"({"pack":"p","blobs":{"s":"link.bin"}})");
  EXPECT_NE(read_error(dir).find("blobs.s (" + (dir.path() / "link.bin").string() + "): not inside the pack directory"),
            std::string::npos) << read_error(dir);
  dir.write("pack.json", R"({"pack":"p","blobs":{"s":"pipe"}})");
  EXPECT_NE(read_error(dir).find("): not a regular file"), std::string::npos) << read_error(dir);
  // A missing blob is refused before any grain file is read.
  dir.write("pack.json", R"({"pack":"p","blobs":{"s":"nope"},"grains":["nope.json"]})");
  EXPECT_TRUE(read_error(dir).starts_with("blobs.s (")) << read_error(dir);
}

// ---- addressing ----

struct Fixture {
  // Each fixture has its own directory, so grains from one scenario cannot satisfy references in
  // another.
  PackDir dir;
  void grain(const std::string& name, const std::string& body) { dir.write(name, body); }
  // Runs reading, preparing and resolving in that order and returns one row per entry. The
  // manifest is overwritten on each call while grain files stay, so one fixture can try several
  // grain lists.
  PackResult<std::vector<GrainRow>> address(const std::string& grains) {
    dir.write("pack.json", R"({"pack":"p","grains":)" + grains + "}");
    auto pack = read_pack(dir.path());
    EXPECT_TRUE(pack) << pack.error();
    entries = std::move(pack->entries);
    if (auto p = prepare_entries(entries, std::nullopt, 1700000000000); !p) return std::unexpected(p.error());
    return resolve_addresses(entries);
  }
  // Kept after the call so that tests can see the references rewritten in place; an index here
  // matches the same index in the returned rows.
  std::vector<Entry> entries;
};

constexpr const char* kFact = R"({"type":"fact","subject":"s","relation":"r","object":"%s","created_at":1})";

// Replaces the %s marker by hand. The object is not escaped for JSON, so it must not contain
// quotes or backslashes. With created_at fixed, equal objects give equal grains.
std::string fact(const std::string& object) {
  std::string out = kFact;
  out.replace(out.find("%s"), 2, object);
  return out;
}

TEST(PackAddressTest, ReferencesResolveOnlyToEarlierGrains) {
  Fixture f;
  f.grain("a.json", fact("one"));
  f.grain("b.json", fact("grain:a"));
  f.grain("c.json", fact("grain:a:b"));
  auto rows = f.address(R"(["a.json","b.json","c.json"])");
  ASSERT_TRUE(rows) << rows.error().to_string();
  // "grain:a" is replaced by the hash of a.json. "grain:a:b", with its second colon, is not taken
  // as a reference and stays as text instead of being refused.
  EXPECT_EQ(f.entries[1].fields["object"], (*rows)[0].hash);
  EXPECT_EQ(f.entries[2].fields["object"], "grain:a:b");

  Fixture later;
  later.grain("a.json", fact("grain:b"));
  later.grain("b.json", fact("x"));
  auto refused = later.address(R"(["a.json","b.json"])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "PCK-E003");
  EXPECT_TRUE(refused.error().to_string().starts_with("PCK-E003: a.json: names grain:b, which no earlier grain"));

  // A grain's hash depends on its fields, so it cannot contain its own address; its id is not yet
  // bound while its references resolve.
  Fixture self;
  self.grain("a.json", fact("grain:a"));
  EXPECT_EQ(self.address(R"(["a.json"])").error().code(), "PCK-E003");
}

TEST(PackAddressTest, ARepeatedIdRebindsForLaterEntries) {
  Fixture f;
  f.grain("x1.json", R"({"type":"fact","id":"x","subject":"s","relation":"r","object":"1","created_at":1})");
  f.grain("mid.json", fact("grain:x"));
  f.grain("x2.json", R"({"type":"fact","id":"x","subject":"s","relation":"r","object":"2","created_at":1})");
  f.grain("end.json", fact("grain:x"));
  auto rows = f.address(R"(["x1.json","mid.json","x2.json","end.json"])");
  ASSERT_TRUE(rows) << rows.error().to_string();
  // Both "mid" and "end" name grain:x. "mid" comes before the second x and gets the hash from row
  // 0; "end" comes after it and gets the one from row 2.
  EXPECT_EQ(f.entries[1].fields["object"], (*rows)[0].hash);
  EXPECT_EQ(f.entries[3].fields["object"], (*rows)[2].hash);
}

TEST(PackAddressTest, MismatchesAreJudgedAfterEveryBuild) {
  Fixture f;
  f.grain("a.json", fact("a"));
  f.grain("b.json", fact("b"));
  // The unknown type passes reading and fails when the grain is built, which is the later failure
  // needed below.
  f.grain("bad.json", R"({"type":"no-such-kind"})");
  auto built = f.address(R"(["a.json","b.json"])");
  ASSERT_TRUE(built);
  // Taken from a build without expectations, so the last two checks compare against the real hash
  // of b.json.
  const std::string b_hash = (*built)[1].hash;
  // Mismatches in the 1st and 2nd: the first is named.
  auto two = f.address(R"([{"file":"a.json","expected_hash":"00"},{"file":"b.json","expected_hash":"11"}])");
  ASSERT_FALSE(two);
  auto* m = std::get_if<PackError::HashMismatch>(&two.error().value());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->file, "a.json");
  // A later build failure wins over an earlier mismatch.
  auto failing = f.address(R"([{"file":"a.json","expected_hash":"00"},"bad.json"])");
  EXPECT_EQ(failing.error().code(), "PCK-E001");
  EXPECT_TRUE(failing.error().to_string().starts_with("PCK-E001: bad.json: VAL-E001")) << failing.error().to_string();
  // A prefixed expectation never matches; the bare one does.
  EXPECT_FALSE(f.address(R"([{"file":"b.json","expected_hash":"sha256:)" + b_hash + "\"}]"));
  EXPECT_TRUE(f.address(R"([{"file":"b.json","expected_hash":")" + b_hash + "\"}]"));
}

TEST(PackAddressTest, NamespaceMustBeANonEmptyText) {
  // The values are spliced in as raw JSON, so the first is an empty text. An explicit null is
  // refused, although grains that leave the key out are accepted in the tests above, and the
  // message repeats the value as JSON.
  for (const char* ns : {"\"\"", "5", "null"}) {
    Fixture f;
    f.grain("a.json", std::string(R"({"type":"fact","subject":"s","relation":"r","object":"o","namespace":)") + ns + "}");
    auto rows = f.address(R"(["a.json"])");
    ASSERT_FALSE(rows) << ns;
    EXPECT_EQ(rows.error().to_string(),
              std::string("PCK-E001: a.json: the grain's \"namespace\" must be a non-empty text, got ") + ns);
  }
}

// ---- tools, evalsets, triggers ----

Entry pack_entry(const std::string& type, const std::string& fields) {
  Entry e;
  e.file = "t.json";
  e.id = "t";
  e.grain_type = type;
  e.fields = core::Json::parse(fields);
  return e;
}

TEST(PackCheckTest, Tools) {
  struct Case {
    const char* fields;
    const char* refusal;  // empty: accepted
    bool warns;
  };
  const Case cases[] = {
      {R"({"runtime":"native"})", "t.json: declares a runtime but names no executor_uri", false},
      {R"({"runtime":7,"capabilities":{}})", "t.json: declares capabilities but runtime is \"native\"", false},
      {R"({"runtime":"wasm32","capabilities":[]})", "t.json: declares capabilities but runtime is \"wasm32\"", false},
      {R"({"runtime":"wasm32-kelno-io"})", "t.json: declares runtime \"wasm32-kelno-io\" but no capabilities", false},
      {R"({"runtime":"wasm32-kelno-io","capabilities":null})", "t.json: malformed capabilities: ", false},
      {R"({"executor_uri":"kelno://decide"})", "", false},
      {R"({"executor_uri":"sha256:ab"})", "", true},
      {R"({"executor_uri":"cas://sha256:"})", "", false},
  };
  for (const Case& c : cases) {
    // Starts empty for each case, so the count below belongs to a single entry.
    std::vector<std::string> warnings;
    auto checked = check_tool(pack_entry("tool", c.fields), warnings);
    if (*c.refusal) {
      ASSERT_FALSE(checked) << c.fields;
      EXPECT_TRUE(checked.error().starts_with(c.refusal)) << checked.error();
    } else {
      EXPECT_TRUE(checked) << c.fields;
    }
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.fields;
  }
}

TEST(PackCheckTest, Evalsets) {
  // The cases must arrive as JSON inside a text, so a real object is refused. Case numbers count
  // from 0. "contains" needs a text, which makes 3 invalid, while "equals" accepts null as a value
  // to compare with. The relation is matched by exact case, so "mg:Evalset" is not checked and its
  // object may be 5.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"relation":"mg:evalset","object":{"cases":[]}})", "t.json: an mg:evalset fact needs its cases in \"object\""},
      {R"({"relation":"mg:evalset","object":"{"})", "t.json: evalset object is not JSON: "},
      {R"({"relation":"mg:evalset","object":"{\"cases\":{}}"})", "t.json: evalset names no \"cases\" list"},
      {R"({"relation":"mg:evalset","object":"{\"cases\":[]}"})", "t.json: an evalset needs at least one case"},
      {R"({"relation":"mg:evalset","object":"{\"cases\":[{\"name\":\"a\",\"input\":1,\"expect\":{\"contains\":3}}]}"})",
       "t.json: case 0 must be {\"name\", \"input\", \"expect\""},
      {R"({"relation":"mg:evalset","object":"{\"cases\":[{\"name\":\"a\",\"input\":1,\"expect\":{\"equals\":null}}]}"})", ""},
      {R"({"relation":"mg:Evalset","object":5})", ""},
  };
  for (auto [fields, want] : cases) {
    auto checked = check_evalset(pack_entry("fact", fields));
    if (*want) {
      ASSERT_FALSE(checked) << fields;
      EXPECT_TRUE(checked.error().starts_with(want)) << checked.error();
    } else {
      EXPECT_TRUE(checked) << fields << checked.error();
    }
  }
}

// ---- report ----

TEST(PackReportTest, ValidateWritesTheReportInItsKeyOrder) {
  PackDir dir;
  const std::string hex(64, 'a');
  // Blobs are declared as b then a so that the report's sorting shows. "Zed" is a key the reader
  // does not know and produces the one warning.
  dir.write("pack.json", R"({"pack":"p","blobs":{"b":"b.bin","a":"a.bin"},"templates":{"t":"plain text"},)"
                         R"("queries":{"q":"RECALL facts LIMIT 1"},"grains":["t1.json","t2.json","d.json"],"Zed":1})");
  dir.write("a.bin", "A");
  dir.write("b.bin", "BB");
  // This address repeats its prefix, yet reduces to the same digest as the one in t2.json.
  dir.write("t1.json", R"({"type":"tool","tool_name":"one","content":"","executor_uri":"cas://sha256:cas://sha256:)" + hex +
                           R"(","created_at":1})");
  dir.write("t2.json", R"({"type":"tool","tool_name":"two","content":"","executor_uri":"cas://sha256:)" + hex +
                           R"(","created_at":1})");
  dir.write("d.json", R"({"type":"tool","tool_name":"d","content":"","executor_uri":"kelno://decide","created_at":1})");
  auto report = validate_pack(dir.path());
  ASSERT_TRUE(report) << (report ? "" : report.error().to_string());
  const std::string json = write_report(*report);
  // Parsed into a type that keeps key order, because the order itself is compared below.
  const auto parsed = core::OrderedJson::parse(json);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) { (void)v; keys.push_back(k); }
  EXPECT_EQ(keys, (std::vector<std::string>{"pack", "version", "namespace", "grains", "blobs", "registry",
                                            "allow_executor", "executors", "warnings"}));
  EXPECT_TRUE(parsed["namespace"].is_null());
  EXPECT_EQ(parsed["blobs"][0]["name"], "a");
  EXPECT_EQ(parsed["blobs"][1]["bytes"], 2);
  EXPECT_EQ(parsed["registry"], core::OrderedJson::parse(R"(["qry:q","tpl:t"])"));
  EXPECT_EQ(parsed["allow_executor"], core::OrderedJson::array({hex}));
  EXPECT_EQ(parsed["executors"].size(), 2u);
  // The address is reported as the grain wrote it, doubled prefix included, although the allow
  // list holds the bare digest.
  EXPECT_EQ(parsed["executors"][0].dump(),
            R"({"tool":"one","file":"t1.json","executor_uri":"cas://sha256:cas://sha256:)" + hex + R"(","pinned":false})");
  ASSERT_EQ(parsed["warnings"].size(), 1u);
  EXPECT_EQ(parsed["warnings"][0], "pack.json carries a top-level key this build does not read: \"Zed\" \xE2\x80\x94 a"
                                   "              misspelled section installs nothing and says nothing");
}

TEST(PackReportTest, ABundlePackHasNoGrainsAndNamesItsBundle) {
  PackDir dir;
  // x.bundle is never written to the directory, so validation must succeed without the file. The
  // host keys are given as b then a and come out sorted, with the null value kept.
  dir.write("pack.json", R"({"pack":"p","bundle":"x.bundle","host":{"b":1,"a":null}})");
  auto report = validate_pack(dir.path());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(write_report(*report), R"({"pack":"p","version":"0.0.0","namespace":null,"grains":[],"blobs":[],)"
                                   R"("registry":[],"bundle":"x.bundle","allow_executor":[],"executors":[],)"
                                   R"("warnings":[],"host":{"a":null,"b":1}})");
}

TEST(PackReportTest, AShapeFailureStopsValidation) {
  PackDir dir;
  // bad.json is listed second, so one malformed tool after an accepted one is enough to return an
  // error in place of a report.
  dir.write("pack.json", R"({"pack":"p","grains":["w.json","bad.json"]})");
  dir.write("w.json", R"({"type":"tool","tool_name":"w","content":"","executor_uri":"plain"})");
  dir.write("bad.json", R"({"type":"tool","tool_name":"b","content":"","runtime":"native"})");
  auto report = validate_pack(dir.path());
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().to_string().starts_with("PCK-E001: bad.json: declares a runtime")) << report.error().to_string();
}

}  // namespace
}  // namespace kelno::pack
