/*
 * Checks how a run manifest is read from JSON and written back, using the written text as the
 * measure. Most tests change one member of a minimal manifest, pass it through the reader and
 * writer, and compare the result with an exact string, which is either the manifest's sorted text
 * or the reader's error. Together they fix which keys may be absent, which are always written, how
 * wrong types are reported, and how the array form is counted.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run/manifest/run_manifest.hpp"

namespace kelno::run::manifest {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
core::Json manifest_json(std::string_view text) { return *core::parse_json(text); }

// The manifest read and written back, or the reader's error.
std::string reread(const core::Json& value) {
  // Text and error share one return type, so a single EXPECT_EQ covers success and refusal alike.
  auto m = RunManifest::deserialize(value);
  return m ? core::write_sorted(m->serialize()) : m.error().to_string();
}

// Keys are in sorted order and without spaces, because the tests compare it byte for byte with the
// writer's output. Any member added here must keep that order.
const char* kMinimal =
    R"({"ask_ttl_sec":null,"budgets":{"max_storage_bytes":null,"max_supersteps":null,"max_tokens":null,)"
    R"("max_usd_micros":null,"max_wall_ms":null},"input":null,"llm_max_tokens":null,"pinned":[],)"
    R"("plan_hash":"p","principal":"agent:me","redaction":"none","run_id":"r1"})";

// kMinimal with one member replaced, or removed when `value` is empty.
core::Json with(const std::string& key, const std::string& value) {
  // Parses a fresh copy on each call, so no case sees another's change.
  core::Json j = manifest_json(kMinimal);
  if (value.empty())
    j.erase(key);
  else
    j[key] = manifest_json(value);
  return j;
}

TEST(RunManifest, MinimalManifestRoundTripsAndDefaults) {
  EXPECT_EQ(reread(manifest_json(kMinimal)), kMinimal);
  // Absent optional keys read as none; the always-written ones come back as null.
  core::Json sparse = manifest_json(kMinimal);
  // Both keys are null in kMinimal, so taking them out must not change what is written.
  sparse.erase("ask_ttl_sec");
  sparse.erase("llm_max_tokens");
  sparse["budgets"] = core::Json::object();
  EXPECT_EQ(reread(sparse),
            reread(with("ask_ttl_sec", "null")));  // both forms give the same text
  EXPECT_EQ(reread(sparse), kMinimal);
  const core::Json cleaned = with("max_effects_per_attempt", "null");
  // Each of these has to vanish on writing: an unknown member, an empty reducers map, or an
  // optional member given as null.
  for (const auto& extra : {with("surplus", R"({"x":1})"), with("reducers", "{}"), with("fork_of", "null"),
                            with("llm", "null"), with("engine", "null"), with("decider", "null"), cleaned})
    EXPECT_EQ(reread(extra), kMinimal) << extra.dump();
}

TEST(RunManifest, FullManifestRoundTripsByteForByte) {
  // Also in sorted order. It shows that q stays 1.0 instead of turning into 1, and that null
  // budgets are written while max_effects appears only when set.
  const char* full =
      R"({"allow_confirmation_asks":true,"ask_ttl_sec":-5,"budgets":{"max_effects":9,"max_storage_bytes":null,)"
      R"("max_supersteps":3,"max_tokens":null,"max_usd_micros":null,"max_wall_ms":1000},)"
      R"("decider":{"calibrated":true,"describe":"cmd:x"},"engine":{"scheduler_epoch":1,"version":"1.12.1"},)"
      R"("fork_of":{"base_checkpoint":"c","base_run":"r0","base_superstep":4},"harness_ns":"ops","initiator":"u",)"
      R"("input":{"q":1.0},"input_ref":"i","llm":{"model":"m","provider":"p","region":"eu"},)"
      R"("llm_context_tokens":8000,"llm_max_tokens":512,"llm_tool_result_chars":8000,"max_effects_per_attempt":8,)"
      R"("pinned":[{"executor":"memory","node":"n","read":{"op":"latest"},"tool_hash":"","tool_name":"mg:latest"},)"
      R"({"ask_kind":"confirmation","executor":"client","executor_uri":"cas://sha256:00","node":"c","tool_hash":"h",)"
      R"("tool_name":"approve"}],"plan_hash":"p","principal":"agent:me","redaction":"none",)"
      R"("reducers":{"count":"sum"},"run_id":"r1"})";
  EXPECT_EQ(reread(manifest_json(full)), full);
  auto m = RunManifest::deserialize(manifest_json(full));
  ASSERT_TRUE(m);
  // Writing twice gives the same text, so serialize() does not use up or alter the manifest.
  EXPECT_EQ(core::write_sorted(m->serialize()), core::write_sorted(m->serialize()));
  // A negative value is kept as it is; the reader does not check its range.
  EXPECT_EQ(m->ask_ttl_sec, -5);
}

TEST(RunManifest, ReaderRefusals) {
  // 4294967296 is 2^32, one more than a u32 can hold, and 1.0 is refused although it is whole.
  // `input` may be null, as in kMinimal, but not absent; `pinned` and `reducers` may not be null.
  const std::pair<core::Json, std::string> cases[] = {
      {with("allow_confirmation_asks", "null"), "invalid type: null, expected a boolean"},
      {with("llm_max_tokens", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("llm_max_tokens", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {with("input", ""), "missing field `input`"},
      {with("pinned", "null"), "invalid type: null, expected a sequence"},
      {with("reducers", "null"), "invalid type: null, expected a map"},
      {with("reducers", R"({"k":1})"), "invalid type: integer `1`, expected a string"},
      {with("engine", R"({"version":"1"})"), "missing field `scheduler_epoch`"},
      {with("decider", R"({"describe":"d"})"), "missing field `calibrated`"},
      {with("pinned", R"([{"node":"n","tool_hash":"h","tool_name":"t"}])"), "missing field `executor`"},
      {manifest_json("3"), "invalid type: integer `3`, expected struct RunManifest"},
  };
  for (const auto& [value, error] : cases) EXPECT_EQ(reread(value), error) << value.dump();

  core::Json both = manifest_json(kMinimal);
  both.erase("plan_hash");
  both.erase("redaction");
  // With two fields missing only one is named, and it is plan_hash.
  EXPECT_EQ(reread(both), "missing field `plan_hash`");
  core::Json typed = manifest_json(kMinimal);
  // run_id is missing as well, but the wrong type of budgets is reported first: missing fields are
  // noticed only after the present ones have been read.
  typed.erase("run_id");
  typed["budgets"] = "x";
  EXPECT_EQ(reread(typed), "invalid type: string \"x\", expected struct BudgetsSpec");
}

TEST(RunManifest, PositionalFormNeedsTheLeadingEightFields) {
  // Values stand in field order, starting with run_id, plan_hash and principal. Everything after
  // the eighth falls back to its default.
  const core::Json eight = manifest_json(R"(["r1","p","agent:me",[],{},null,"none",null])");
  EXPECT_EQ(reread(eight), kMinimal);
  EXPECT_EQ(reread(manifest_json(R"(["r1","p","agent:me",[],{},null,"none"])")),
            "invalid length 7, expected struct RunManifest with 21 elements");
  // Adds 13 values to the eight, which makes the full 21. One more gives the error for 22.
  core::Json all = eight;
  for (const char* v : {"null", "null", "null", "null", "{}", "null", "null", "null", "null", "null", "null", "false",
                        "null"})
    all.push_back(manifest_json(v));
  EXPECT_EQ(reread(all), kMinimal);
  all.push_back(nullptr);
  EXPECT_EQ(reread(all), "invalid length 22, expected fewer elements in array");
  // Budgets have an array form too. An empty object is accepted, but an array of 4 is too short.
  EXPECT_EQ(reread(with("budgets", "[null,null,null,null]")),
            "invalid length 4, expected struct BudgetsSpec with 7 elements");
}

TEST(BudgetsSpec, EmptyObjectWritesTheFiveAlwaysKeys) {
  // Five limits are written even when unset; the other two of the seven are left out until they
  // have a value.
  auto b = read_budgets(manifest_json("{}"));
  ASSERT_TRUE(b);
  EXPECT_EQ(core::write_sorted(b->serialize()),
            R"({"max_storage_bytes":null,"max_supersteps":null,"max_tokens":null,"max_usd_micros":null,"max_wall_ms":null})");
}

}  // namespace
}  // namespace kelno::run::manifest
