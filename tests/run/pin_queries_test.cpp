/*
 * Runs `pin_queries` over a map of per-node read declarations against a store in an in-memory
 * directory, then compares the rewritten map, or the refusal text, with what is expected. Tests
 * put rows under `qry:` keys where they need them and pass JSON to `pin`, which returns either
 * outcome as one string. The fixture shares a fault plan with the store's database, so a test can
 * arm it after setup to make a read fail or to show that no read took place.
 */
#include <gtest/gtest.h>

#include <string>

#include "cal/ast/value.hpp"
#include "cal/memory_dir.hpp"
#include "cal/present/query_registry.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run/memread/pin_queries.hpp"
#include "store/fault_db.hpp"
#include "store/kelno.hpp"

namespace kelno::run::memread {
namespace {

using core::Json;

class PinQueries : public ::testing::Test {
 protected:
  // The wrapper captures `faults_` as a shared pointer, so arming the plan in a test body acts on
  // the database already inside the store. Wrapping comes after `open`, so opening runs without
  // the fault layer.
  void SetUp() override {
    store_ = dir_.open("m.db");
    ASSERT_TRUE(store_);
    store_->wrap_db([plan = faults_](std::unique_ptr<store::Db> inner) {
      return std::make_unique<store::FaultDb>(std::move(inner), plan);
    });
  }

  // A parameter paired with `std::nullopt` has no default and is therefore required; one paired
  // with a value may be omitted by the read.
  void save(const std::string& name, std::string body, std::vector<cal::QueryParam> params) {
    cal::PersistedQuery row;
    row.body = std::move(body);
    row.params = std::move(params);
    ASSERT_TRUE(store_->meta_put("qry:" + name, cal::write_persisted_query(row)));
  }

  // The pinned declarations as one JSON text, or the refusal's text.
  std::string pin(std::string_view reads_json) {
    // `pin_queries` edits this map in place, so on success the same map is written back out.
    // Sorted keys make the text comparable whatever order the input had.
    Reads reads;
    const Json parsed = *core::parse_json(reads_json);
    for (const auto& [node, decl] : parsed.items()) reads[node] = decl;
    auto done = pin_queries(reads, *store_);
    if (!done) return done.error().to_string();
    Json out = Json::object();
    for (const auto& [node, decl] : reads) out[node] = decl;
    return core::write_sorted(out);
  }

  // Declared before `store_` so that it is destroyed after it: the store closes while its
  // directory still exists.
  cal::testing_support::MemoryDir dir_;
  std::shared_ptr<store::FaultPlan> faults_ = std::make_shared<store::FaultPlan>();
  std::unique_ptr<store::Kelno> store_;
};

TEST_F(PinQueries, OtherReadsAreLeftAloneWithoutTouchingTheStore) {
  const std::string reads = R"({"a":{"op":"recall","ns":"t","into":"x","subject":"u","k":16}})";
  // Armed this way, the first statement to reach the database fails, as in
  // AFailedRowReadIsRefused. Getting the declaration back unchanged therefore shows that no
  // statement ran.
  faults_->arm_statement(1);
  EXPECT_EQ(pin(reads), core::write_sorted(*core::parse_json(reads)));
  faults_->disarm();
}

TEST_F(PinQueries, AStoredRowWinsOverTheBuiltInOfItsName) {
  const std::string body = "RECALL facts WHERE subject = $who";
  save("Knowledge Researcher", body, {{"who", std::nullopt}, {"k", cal::Value::number(3)}});
  const std::string pinned = pin(R"({"r":{"op":"query","name":"Knowledge Researcher","params":{"who":"ann"}}})");
  const Json decl = (*core::parse_json(pinned))["r"];
  EXPECT_EQ(decl["body"], body);
  EXPECT_EQ(decl["body_hash"], cal::query_body_hash(body));
  // A parameter with a default may be left out and is still listed.
  EXPECT_EQ(decl["declared"].size(), 2U);
  EXPECT_EQ(decl["declared"][0], (Json{{"name", "who"}}));
  EXPECT_EQ(decl["declared"][1]["name"], "k");
  EXPECT_TRUE(decl["declared"][1].contains("default"));
  // The default of `k` stays in `declared`; it is not copied into the read's own `params`.
  EXPECT_EQ(decl["params"], (Json{{"who", "ann"}}));
}

TEST_F(PinQueries, ABuiltInIsPinnedWhenNoRowHasItsName) {
  const cal::QueryRegistry builtins;
  const cal::QueryEntry* entry = builtins.get("Knowledge Researcher");
  // Stops here if the registry has no built-in of this name, before `entry` is dereferenced below.
  ASSERT_TRUE(entry && entry->builtin);
  // A required parameter supplied through params_from alone is accepted.
  const Json decl = (*core::parse_json(pin(
      R"({"r":{"op":"query","name":"Knowledge Researcher","params_from":{"topic":"/t"}}})")))["r"];
  EXPECT_EQ(decl["body"], entry->body);
  EXPECT_EQ(decl["body_hash"], cal::query_body_hash(entry->body));
  EXPECT_EQ(decl["declared"], Json::parse(R"([{"name":"topic"}])"));
}

TEST_F(PinQueries, TheBodyIsHashedUntrimmed) {
  save("q", "RECALL facts", {});
  // One trailing space is the whole difference from `q`; trimming before the hash would make the
  // two hashes equal.
  save("q2", "RECALL facts ", {});
  const Json pinned = *core::parse_json(pin(R"({"a":{"op":"query","name":"q"},"b":{"op":"query","name":"q2"}})"));
  EXPECT_NE(pinned["a"]["body_hash"], pinned["b"]["body_hash"]);
  EXPECT_EQ(pinned["b"]["body_hash"], cal::query_body_hash("RECALL facts "));
}

TEST_F(PinQueries, Refusals) {
  save("ab", "RECALL facts WHERE subject = $a AND relation = $b", {{"a", std::nullopt}, {"b", std::nullopt}});
  save("none", "RECALL facts", {});
  // Written past `save`, which always stores a body, to get a row that is valid JSON but not a
  // valid saved query.
  ASSERT_TRUE(store_->meta_put("qry:bodiless", R"({"params":[]})"));
  const std::string head = "RUN-E031: read 'r' names saved query ";
  struct Case {
    const char* decl;
    std::string error;
  };
  // The third case also leaves out the required `b`, yet the undeclared `c` is what gets reported,
  // so unknown names are refused ahead of missing ones.
  const Case cases[] = {
      {R"({"op":"query","name":"missing"})", head + "\"missing\", which cannot be served: no saved query has that name"},
      {R"({"op":"query","name":"bodiless"})",
       head + "\"bodiless\", which cannot be served: its stored row does not parse: "},
      {R"({"op":"query","name":"ab","params":{"a":1,"c":2}})",
       head + "\"ab\", which cannot be served: it declares no parameter `c` (declared: [a, b])"},
      {R"({"op":"query","name":"ab","params":{"a":1},"params_from":{"c":"/c"}})",
       head + "\"ab\", which cannot be served: it declares no parameter `c` (declared: [a, b])"},
      {R"({"op":"query","name":"none","params":{"x":1}})",
       head + "\"none\", which cannot be served: it declares no parameter `x` (declared: [])"},
      {R"({"op":"query","name":"ab","params":{"b":1}})",
       head + "\"ab\", which cannot be served: its required parameter `a` is supplied by neither `params` nor "
              "`params_from`"},
  };
  for (const Case& c : cases) {
    const std::string out = pin(std::string(R"({"r":)") + c.decl + "}");
    // Compared by prefix because the `bodiless` message goes on with the parser's own text.
    EXPECT_TRUE(out.starts_with(c.error)) << out;
  }
}

TEST_F(PinQueries, AFailedRowReadIsRefused) {
  // No row `q` exists either, so treating the failed read as an absent row would give the "no
  // saved query has that name" text instead.
  faults_->arm_statement(1);
  const std::string out = pin(R"({"r":{"op":"query","name":"q"}})");
  faults_->disarm();
  EXPECT_TRUE(out.starts_with("RUN-E031: read 'r' names saved query \"q\", which cannot be served: reading it "
                              "failed: ")) << out;
  EXPECT_NE(out.find("injected fault"), std::string::npos) << out;
}

}  // namespace
}  // namespace kelno::run::memread
