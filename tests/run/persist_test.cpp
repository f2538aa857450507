/*
 * Checks how a run manifest is written to a memory and read back, against a real store in a
 * temporary directory. Persisting yields two hashes: a config State that holds the manifest under
 * `kelno_run`, and a Fact that links the run id to that State. Loading walks the same path the
 * other way, from link to State to manifest, and then to the input where that was stored as a
 * grain of its own. The tests follow that path through success, repeated writes, links planted by
 * a host, damaged records and store failures.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>

#include "cal/memory_dir.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/state.hpp"
#include "core/json/json_writer.hpp"
#include "run/manifest/persist.hpp"
#include "store/fault_db.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/grain_page.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/machinery_record.hpp"
#include "store/write/engine_write.hpp"

namespace kelno::run::manifest {
namespace {

using core::Json;

// Opens a new store and fills one valid manifest for each test. Tests that need a variant copy
// `manifest_` and change a field, so that comparisons with the original still hold.
class Persist : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.open("m.db");
    ASSERT_TRUE(store_);
    manifest_.run_id = "r1";
    manifest_.plan_hash = std::string(64, 'a');
    manifest_.principal = "agent:me";
    manifest_.pinned.push_back(PinnedTool{"n", "", "mg:recall", "memory", {}, {}, {}, {}, Json{{"op", "recall"}}, {}, {}});
    manifest_.budgets.max_supersteps = 8;
    manifest_.input = Json{{"q", "tea"}};
    manifest_.reducers = {{"count", "sum"}};
  }

  // Reads a single page with a limit of 100, which is ample for the one or two grains a test
  // writes. A failed read is recorded as a test failure and counted as 0.
  std::size_t count(std::string_view ns, core::GrainType type) {
    auto page = store::grains_of_type_page(*store_, ns, type, std::nullopt, 100);
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? page->grains.size() : 0;
  }

  core::DeserializedGrain stored(const core::Hash& h) {
    auto g = store::get_stored(*store_, h);
    EXPECT_TRUE(g) << g.error().to_string();
    return *g;
  }

  // Folds both outcomes of a load into one string, so a test can compare either with plain text:
  // the manifest as sorted JSON, or the error. Error texts here start with "RUN-", which is why
  // some tests take the absence of that prefix as success.
  std::string load_text(std::string_view run_id) {
    auto m = load(*store_, run_id);
    return m ? core::write_sorted(m->serialize()) : m.error().to_string();
  }

  // A link for `run_id` pointing at `object`, as a damaged or foreign memory
  // might hold: the run machinery's own (carrying the run id), or a host's.
  void link(const std::string& run_id, const std::string& object, bool machinery = true) {
    core::Fact f("run:" + run_id, "mg:harness", object);
    f.common().namespace_ = "agent:harness";
    if (!machinery) {
      // The scope is a named local so that it is still alive while the add below runs.
      const store::EngineWrite admin_host;  // a host with admin on every namespace
      ASSERT_TRUE(store::add(*store_, f));
      return;
    }
    // The run id field is what sets this link apart from the host's above, which returns before it
    // is added. Subject, relation and namespace are the same in both.
    f.common().extra_fields.emplace("run_id", run_id);
    store::MachineryWrite scope;
    ASSERT_TRUE(store::add(*store_, f));
  }

  // Stores any context as a config State and returns its address, ready to be passed to link() in
  // hex. This lets a test build a State that persisting a manifest would not produce.
  core::Hash harness_state(Json context) {
    core::State s(std::move(context));
    s.common().namespace_ = "agent:harness";
    const store::EngineWrite admin_host;
    auto h = store::add(*store_, s);
    EXPECT_TRUE(h) << h.error().to_string();
    return *h;
  }

  cal::testing_support::MemoryDir dir_;
  // Declared after the directory, so it is destroyed first and the store closes before its
  // directory goes.
  std::unique_ptr<store::Kelno> store_;
  RunManifest manifest_;
};

TEST_F(Persist, WithoutInputNamespaceTheInputIsInlineAndLoadsBack) {
  auto hashes = persist_with_input(manifest_, *store_, "team", std::nullopt);
  ASSERT_TRUE(hashes) << hashes.error().to_string();
  EXPECT_EQ(count("team", core::GrainType::State), 0u);
  EXPECT_EQ(count("agent:harness", core::GrainType::State), 1u);
  EXPECT_EQ(count("agent:harness", core::GrainType::Fact), 1u);

  const core::DeserializedGrain config = stored(hashes->first);
  // A constant time keeps the State's content the same from one write to the next, which the test
  // of repeated writes relies on.
  EXPECT_EQ(config.get_i64("created_at"), 0);
  EXPECT_EQ(config.get_str("author_did"), "agent:me");
  ASSERT_NE(stored_context(config), nullptr);
  // Both sides are written with sorted keys, so the order in which keys were added cannot cause a
  // mismatch.
  EXPECT_EQ(core::write_sorted(*stored_context(config)),
            core::write_sorted(Json{{"kelno_run", manifest_.serialize()}}));

  const core::DeserializedGrain fact = stored(hashes->second);
  EXPECT_EQ(fact.get_str("subject"), "run:r1");
  EXPECT_EQ(fact.get_str("relation"), "mg:harness");
  EXPECT_EQ(fact.get_str("object"), hashes->first.to_hex());
  EXPECT_EQ(fact.get_str("run_id"), "r1");
  EXPECT_EQ(fact.get_str("run_ns"), "team");
  EXPECT_EQ(fact.get_str("author_did"), "agent:me");

  EXPECT_EQ(load_text("r1"), core::write_sorted(manifest_.serialize()));
}

TEST_F(Persist, WithInputNamespaceTheInputIsStoredApartAndRefilled) {
  auto hashes = persist_with_input(manifest_, *store_, "team", std::string("team"));
  ASSERT_TRUE(hashes) << hashes.error().to_string();
  EXPECT_EQ(manifest_.input, (Json{{"q", "tea"}}));  // the caller's copy is untouched
  EXPECT_FALSE(manifest_.input_ref);

  auto inputs = store::grains_of_type_page(*store_, "team", core::GrainType::State, std::nullopt, 10);
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->grains.size(), 1u);
  const core::DeserializedGrain& input = inputs->grains[0];
  EXPECT_EQ(core::write_sorted(*stored_context(input)), R"({"q":"tea"})");
  EXPECT_EQ(input.get_str("run_id"), "r1");
  EXPECT_EQ(input.get_i64("created_at"), 0);

  // The value is copied out within this one statement, because the grain that stored() returns is
  // a temporary that ends with it.
  const Json stored_manifest = stored_context(stored(hashes->first))->at("kelno_run");
  EXPECT_TRUE(stored_manifest.at("input").is_null());
  EXPECT_EQ(stored_manifest.at("input_ref"), input.hash.to_hex());

  auto loaded = load(*store_, "r1");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->input, (Json{{"q", "tea"}}));
  EXPECT_EQ(loaded->input_ref, input.hash.to_hex());
  // Loading puts the input back but keeps the reference too, so the result equals the caller's
  // manifest plus `input_ref`, not the manifest alone.
  RunManifest expected = manifest_;
  expected.input_ref = input.hash.to_hex();
  EXPECT_EQ(*loaded, expected);

  // An input that has since been erased cannot be replayed from: refused,
  // never loaded as an empty input.
  ASSERT_TRUE(store::forget(*store_, input.hash));
  EXPECT_EQ(load_text("r1"), "RUN-E004: unresolved reference: run 'r1' stores its input as grain " +
                                 input.hash.to_hex() +
                                 ", which is no longer readable — the input a run replays from cannot be "
                                 "reconstructed, so verify and resume refuse rather than replay against a different "
                                 "run");
}

TEST_F(Persist, TheSameManifestTwiceIsOneGrainWithOneAddress) {
  auto first = persist_with_input(manifest_, *store_, "team", std::string("team"));
  auto second = persist_with_input(manifest_, *store_, "team", std::string("team"));
  ASSERT_TRUE(first && second);
  // Only the config hashes are compared, since the links depend on when they were written.
  EXPECT_EQ(first->first, second->first);
  EXPECT_EQ(count("agent:harness", core::GrainType::State), 1u);
  EXPECT_EQ(count("team", core::GrainType::State), 1u);
  EXPECT_EQ(load_text("r1").find("RUN-"), std::string::npos);

  // A changed manifest is a new grain, and the run's newest link wins.
  RunManifest changed = manifest_;
  changed.budgets.max_supersteps = 9;
  // The link is stamped with the write time: let the clock move on, so the
  // new link is the newer one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // This write differs from the first two in two ways, the superstep budget and an inline input,
  // and either changes the State's content.
  auto third = persist_with_input(changed, *store_, "team", std::nullopt);
  ASSERT_TRUE(third);
  EXPECT_NE(third->first, first->first);
  auto loaded = load(*store_, "r1");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->budgets.max_supersteps, 9u);
}

TEST_F(Persist, AnEmptyRunNamespaceWritesNoRunNs) {
  auto hashes = persist_with_input(manifest_, *store_, "", std::nullopt);
  ASSERT_TRUE(hashes) << hashes.error().to_string();
  const core::DeserializedGrain fact = stored(hashes->second);
  EXPECT_EQ(fact.get_str("run_id"), "r1");
  // The field is left out altogether, not stored as an empty string. Loading such a run gives an
  // empty `run_ns`, as the next test shows for r2.
  EXPECT_EQ(fact.find("run_ns"), nullptr);
}

TEST_F(Persist, TheOwnerIsTheNamespaceOfTheMachineryLinkWhateverHeadsAHostPlants) {
  ASSERT_TRUE(persist_with_input(manifest_, *store_, "team", std::nullopt));
  RunManifest unowned = manifest_;
  unowned.run_id = "r2";
  ASSERT_TRUE(persist_with_input(unowned, *store_, "", std::nullopt));
  // Newer heads of both links, a host's, naming a namespace of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (const char* run : {"r1", "r2"}) {
    // The object has the shape of a hash but is not the config's. If the newest head won
    // regardless of who wrote it, the load would follow this object and could not return the
    // manifest expected below.
    core::Fact host(std::string("run:") + run, "mg:harness", std::string(64, 'b'));
    host.common().namespace_ = "agent:harness";
    host.common().extra_fields.emplace("run_ns", "mine");
    const store::EngineWrite admin_host;  // a host with admin on every namespace
    ASSERT_TRUE(store::add(*store_, host));
  }
  auto owned = load_run(*store_, "r1");
  ASSERT_TRUE(owned) << owned.error().to_string();
  EXPECT_EQ(owned->run_ns, "team");
  EXPECT_EQ(owned->manifest, manifest_);
  auto unnamed = load_run(*store_, "r2");
  ASSERT_TRUE(unnamed) << unnamed.error().to_string();
  EXPECT_EQ(unnamed->run_ns, "");

  const std::string e12 = "RUN-E012: not authorized: run 'r1' ";
  // Columns are the run's namespace, the caller's namespace and the expected error, empty for
  // success. The last row matters most: two empty names are not a match, so a run without a
  // namespace is refused to everyone here.
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"team", "team", ""},
      {"team", "mine", e12 + "belongs to namespace 'team', not 'mine'"},
      {"", "team", e12 + "names no namespace in its manifest link"},
      {"", "", e12 + "names no namespace in its manifest link"},
  };
  for (const auto& [run_ns, ns, text] : cases) {
    auto checked = check_run_owner("r1", run_ns, ns);
    EXPECT_EQ(checked ? std::string() : checked.error().to_string(), text) << run_ns << " / " << ns;
  }
}

// Each run id breaks the load at a different step: finding the link, reading its object as a hash,
// fetching the State, finding `kelno_run`, parsing it, and resolving the input reference.
TEST_F(Persist, LoadRefusals) {
  link("bad-object", "zz");
  link("missing", std::string(64, 'c'));
  link("no-kelno-run", harness_state(Json{{"other", 1}}).to_hex());
  link("not-object", harness_state(Json::array({1})).to_hex());
  link("unparsable", harness_state(Json{{"kelno_run", Json{{"run_id", "x"}}}}).to_hex());
  // A host's link (record_run_manifest) never names a governed run's manifest.
  link("host-only", harness_state(Json{{"kelno_run", manifest_.serialize()}}).to_hex(), false);
  RunManifest bad_ref = manifest_;
  bad_ref.run_id = "bad-ref";
  // Persisting without an input namespace leaves this reference as it is, and the write succeeds.
  // The load then refuses it even though the input itself is stored inline.
  bad_ref.input_ref = "zz";
  ASSERT_TRUE(persist_with_input(bad_ref, *store_, "team", std::nullopt));

  const std::string e10 = "RUN-E010: checkpoint does not match the run manifest: ";
  const std::pair<const char*, std::string> cases[] = {
      {"never", e10 + "no manifest link for run 'never'"},
      {"host-only", e10 + "no manifest link for run 'host-only'"},
      {"bad-object", e10 + "manifest link carries no config hash"},
      {"no-kelno-run", e10 + "config State carries no kelno_run manifest"},
      {"not-object", e10 + "config State carries no kelno_run manifest"},
      {"unparsable", e10 + "manifest does not parse: missing field `plan_hash`"},
      {"bad-ref", e10 + "input_ref \"zz\" is not a content address"},
  };
  for (const auto& [run, text] : cases) EXPECT_EQ(load_text(run), text) << run;
  // Checked apart from the table because only the start of the message is pinned; the rest comes
  // from the store's own error.
  const std::string missing = load_text("missing");
  EXPECT_TRUE(missing.starts_with(e10 + "manifest config unreadable: MEM-E001")) << missing;
}

TEST_F(Persist, StoreFailuresPassThrough) {
  ASSERT_TRUE(persist_with_input(manifest_, *store_, "team", std::nullopt));
  // A read-only handle's refusal comes back as the store's own error.
  store_.reset();
  // The writable handle was reset first, since a plain assignment would open the new one while the
  // old was still open.
  store_ = dir_.open("m.db", true);
  ASSERT_TRUE(store_);
  auto refused = persist_with_input(manifest_, *store_, "team", std::string("team"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), core::KelnoError::read_only("").code());
  EXPECT_NE(refused.error().to_string().find("opened with read_only: true"), std::string::npos);
  // Reading still works through the read-only handle, so the refusal above concerns the write
  // alone.
  EXPECT_EQ(load_text("r1").find("RUN-"), std::string::npos);

  // A failed read of the link is a store failure of the run, not a missing manifest.
  auto plan = std::make_shared<store::FaultPlan>();
  // The plan is shared with the wrapper, so the test can arm a fault after the database has been
  // wrapped.
  store_->wrap_db([plan](std::unique_ptr<store::Db> inner) {
    return std::make_unique<store::FaultDb>(std::move(inner), plan);
  });
  plan->arm_statement(1);
  const std::string failed = load_text("r1");
  // The code differs from the RUN-E010 given for a run with no link, so a caller can tell a
  // failing store from an absent manifest.
  EXPECT_TRUE(failed.starts_with("RUN-E020: ")) << failed;
  EXPECT_NE(failed.find("injected fault"), std::string::npos) << failed;
}

TEST(BudgetsSpecSerialize, NoneBudgetsAreNullAndTheLastTwoOnlyWhenSet) {
  BudgetsSpec none;
  EXPECT_EQ(core::write_sorted(none.serialize()),
            R"({"max_storage_bytes":null,"max_supersteps":null,"max_tokens":null,"max_usd_micros":null,"max_wall_ms":null})");
  BudgetsSpec some;
  some.max_tokens = 5;
  // Zero counts as set: the key appears with 0, whereas an unset value here drops the key instead
  // of writing null.
  some.max_tool_calls = 0;
  EXPECT_EQ(core::write_sorted(some.serialize()),
            R"({"max_storage_bytes":null,"max_supersteps":null,"max_tokens":5,"max_tool_calls":0,"max_usd_micros":null,"max_wall_ms":null})");
}

}  // namespace
}  // namespace kelno::run::manifest
