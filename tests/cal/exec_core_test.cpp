/*
 * Checks the parts of CAL execution that surround a statement: plan cache, query hash, caller
 * scope, dispatch by kind, store-error mapping, value conversion and the shaping of hits into
 * results. Many checks call free functions directly; those that run a statement hand a CalExecutor
 * a TestFacade, whose hits vector supplies the grains and whose recalls vector logs the calls it
 * received. Executors and facades are local to a test, so neither cached plans nor logged calls
 * carry over to the next one. Message and JSON texts are compared literally, so a changed wording
 * or key order fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cal/exec/executor.hpp"
#include "core/json/json_writer.hpp"
#include "cal/exec/hits.hpp"
#include "cal/exec/value_convert.hpp"
#include "cal/exec_test_facade.hpp"

namespace kelno::cal {
namespace {

using testing::TestFacade;

// The cache key is the raw text: the same text twice stays one entry, while a trailing blank makes
// a second one. A text that fails to parse leaves no entry behind.
TEST(ExecPlanCache, HitsMissesAndWholeClear) {
  CalExecutor exec(CalExecutorConfig{});
  ASSERT_TRUE(exec.parse_cached("RECALL facts").has_value());
  ASSERT_TRUE(exec.parse_cached("RECALL facts").has_value());
  EXPECT_EQ(exec.plan_cache_len(), 1U);
  ASSERT_TRUE(exec.parse_cached("RECALL facts ").has_value());
  EXPECT_EQ(exec.plan_cache_len(), 2U);
  EXPECT_FALSE(exec.parse_cached("RECALL RECALL").has_value());
  EXPECT_EQ(exec.plan_cache_len(), 2U);
  // The cache length ends the loop, not i. Two plans are already stored, so LIMIT 1 to LIMIT 254
  // supply the 254 distinct texts that bring it to capacity.
  for (int i = 0; exec.plan_cache_len() < kPlanCacheCapacity; ++i) {
    ASSERT_TRUE(exec.parse_cached("RECALL facts LIMIT " + std::to_string(i + 1)).has_value());
  }
  // The literal pins the value of kPlanCacheCapacity; changing the constant must fail here.
  EXPECT_EQ(exec.plan_cache_len(), 256U);
  // A new text arriving at a full cache drops all 256 plans and is then stored alone, hence a
  // length of 1 rather than 256.
  ASSERT_TRUE(exec.parse_cached("RECALL events").has_value());
  EXPECT_EQ(exec.plan_cache_len(), 1U);
}

TEST(ExecQueryHash, TrimsAndNormalises) {
  // Both strings show the same accented word: C3 A9 is the single code point U+00E9, while CC 81
  // is a combining accent after a plain e. A hex escape swallows every hex digit that follows it,
  // so a letter from a to f must not come straight after one.
  const std::string composed = "RECALL facts WHERE subject = \"caf\xC3\xA9\"";
  const std::string decomposed = "RECALL facts WHERE subject = \"cafe\xCC\x81\"";
  EXPECT_EQ(compute_query_hash(composed), compute_query_hash(decomposed));
  // Trimming covers Unicode white space too: E2 80 83 is U+2003, the em space.
  EXPECT_EQ(compute_query_hash(composed), compute_query_hash(" \t\n" + composed + "\xE2\x80\x83"));
  // Only the ends are trimmed. White space inside the text still counts, so one and two blanks
  // hash differently.
  EXPECT_NE(compute_query_hash("RECALL facts"), compute_query_hash("RECALL  facts"));
  // SHA-256 of the empty text: white space only trims to nothing.
  EXPECT_EQ(compute_query_hash("  "), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ExecExecute, ResultCarriesHashTypeWarningsAndCount) {
  TestFacade facade;
  facade.hits.push_back(testing::fact("a", "b", 0.9, 1));
  CalExecutor exec(CalExecutorConfig{});
  // An unknown relation is no parse error; it only leaves a CAL-W001 warning on the plan.
  const std::string text = "RECALL facts WHERE relation = \"mg:not_a_relation\"";
  // The first round parses and fills the cache, the second is served from it. A warning reported
  // only at parse time would be lost in round two.
  for (int round = 0; round < 2; ++round) {
    auto r = exec.execute(text, facade);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->query_text, text);
    EXPECT_EQ(r->statement_name, "recall");
    EXPECT_EQ(r->query_hash, compute_query_hash(text));
    EXPECT_EQ(r->cal_version, 1U);
    // The cached plan keeps its parse warning; every run reports it first.
    ASSERT_FALSE(r->warnings.empty());
    EXPECT_TRUE(r->warnings[0].starts_with("CAL-W001: ")) << r->warnings[0];
    // The leading comma in the searched text holds because write_sorted orders keys by name, and
    // other keys sort before warnings.
    EXPECT_NE(core::write_sorted(r->payload_json()).find(",\"warnings\":[\"CAL-W001: "), std::string::npos);
  }
  auto plain = exec.execute("RECALL facts", facade);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->result_count, 1U);
  EXPECT_TRUE(plain->warnings.empty());
  // An empty warning list is left out of the JSON altogether instead of being written as an empty
  // array.
  EXPECT_EQ(core::write_sorted(plain->payload_json()).find("warnings"), std::string::npos);
  // The free payload_json puts type first, unlike write_sorted, which would place grains before
  // it.
  EXPECT_TRUE(payload_json(plain->payload).starts_with("{\"type\":\"grains\",\"grains\":[{\"hash\":\""));
}

// No option at all gives nullopt, but an option without a level means Full, so callers can tell
// the two apart.
TEST(ExecDisclosure, LevelsFromWithOptions) {
  EXPECT_EQ(disclosure_of({}), std::nullopt);
  EXPECT_EQ(disclosure_of({with::ProgressiveDisclosure{"summary"}}), DisclosureLevel::Summary);
  EXPECT_EQ(disclosure_of({with::ProgressiveDisclosure{"headlines"}}), DisclosureLevel::Headlines);
  EXPECT_EQ(disclosure_of({with::ProgressiveDisclosure{"full"}}), DisclosureLevel::Full);
  EXPECT_EQ(disclosure_of({with::ProgressiveDisclosure{std::nullopt}}), DisclosureLevel::Full);
}

// Scopes are ranked: admin covers write and read, and write covers read. Names are case-sensitive,
// so "Admin" grants nothing. An empty list means no restriction, which is why the executors built
// from a default config elsewhere may run everything.
TEST(ExecScope, CallerScopeTable) {
  struct Case {
    std::vector<std::string> scopes;
    StatementKind kind;
    // With nullopt the statement must be allowed; otherwise the whole message is compared,
    // including the scope it asks for.
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {{"read"}, StatementKind::Recall, std::nullopt},
      {{"read"}, StatementKind::Add, "CAL-E114: insufficient scope: 'add' requires 'write' scope"},
      {{"write"}, StatementKind::Recall, std::nullopt},
      {{"write"}, StatementKind::AddWorkflow, std::nullopt},
      {{"write"}, StatementKind::Forget, "CAL-E114: insufficient scope: 'forget' requires 'admin' scope"},
      {{"write"}, StatementKind::ApplyRec, "CAL-E114: insufficient scope: 'apply' requires 'admin' scope"},
      {{"Admin"}, StatementKind::Recall, "CAL-E114: insufficient scope: 'recall' requires 'read' scope"},
      {{"admin"}, StatementKind::DropQuery, std::nullopt},
      {{"read", "admin"}, StatementKind::Purge, std::nullopt},
      {{}, StatementKind::Grant, std::nullopt},
  };
  for (const auto& c : cases) {
    CalExecutor exec(CalExecutorConfig{.scopes = c.scopes});
    auto r = exec.check_caller_scope(c.kind);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << statement_type_name(c.kind);
    } else {
      ASSERT_FALSE(r.has_value()) << statement_type_name(c.kind);
      EXPECT_EQ(r.error().to_string(), *c.error);
    }
  }
  // Refused before any facade call.
  TestFacade facade;
  // The list is not empty but holds no known scope, so even a read is refused. The empty call log
  // then shows that the scope check comes before the store is reached.
  CalExecutor exec(CalExecutorConfig{.scopes = {"Admin"}});
  EXPECT_FALSE(exec.execute("RECALL facts", facade).has_value());
  EXPECT_TRUE(facade.recalls.empty());
}

// Kinds ending in Rec lose that suffix in their name, and these names appear in error texts and
// results. A kind without a handler still succeeds, with an "unsupported" payload.
TEST(ExecDispatch, TypeNamesAndUnsupportedKinds) {
  EXPECT_EQ(statement_type_name(StatementKind::ApplyRec), "apply");
  EXPECT_EQ(statement_type_name(StatementKind::RollbackRec), "rollback");
  EXPECT_EQ(statement_type_name(StatementKind::SupersedeWorkflow), "supersede_workflow");
  EXPECT_EQ(statement_type_name(StatementKind::RunQuery), "run_query");
  EXPECT_EQ(required_scope(StatementKind::Revert), "write");
  EXPECT_EQ(required_scope(StatementKind::RunQuery), "read");

  TestFacade facade;
  CalExecutor exec(CalExecutorConfig{});
  // Built by hand, so no parser is involved and execute_parsed takes the statement from this
  // object, not from the text passed beside it. The initialiser is positional: a new CalQuery
  // member has to be added in its place here too.
  const CalQuery exists{CalStatement{ExistsStmt{}}, {}, {}, {}, {}, {}, {}, {}};
  auto r = exec.execute_parsed(exists, "EXISTS facts", facade);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->statement_name, "exists");
  // The count is 1 although the answer is false: an existence check yields one answer either way.
  EXPECT_EQ(r->result_count, 1U);
  EXPECT_EQ(core::write_sorted(r->payload_json()), R"({"exists":false,"hash":"","type":"exists"})");

  const CalQuery trace{CalStatement{RevertStmt{}}, {}, {}, {}, {}, {}, {}, {}};
  auto revert = exec.execute_parsed(trace, "REVERT sha256:00", facade);
  ASSERT_TRUE(revert.has_value());
  EXPECT_EQ(revert->result_count, 0U);
  EXPECT_EQ(payload_tag(revert->payload), "unsupported");
}

// Validation, crypto and the two authorization errors have CAL codes of their own; the remaining
// rows all fall into the general CAL-E093. The store's own code and message must survive the
// mapping.
TEST(ExecStoreErrors, MappingTable) {
  struct Case {
    core::KelnoError error;
    const char* cal_code;
  };
  const std::vector<Case> cases{
      {core::KelnoError::validation("bad"), "CAL-E092"},
      {core::KelnoError::crypto("bad"), "CAL-E090"},
      {core::KelnoError::authorization_denied("no"), "CAL-E121"},
      {core::KelnoError::token_not_recognized("no"), "CAL-E121"},
      {core::KelnoError::not_found("x"), "CAL-E093"},
      {core::KelnoError::read_only("x"), "CAL-E093"},
      {core::KelnoError::attestation_invalid("x"), "CAL-E093"},
      {core::KelnoError::internal("x"), "CAL-E093"},
      {core::KelnoError::accumulate_backpressure("x"), "CAL-E093"},
  };
  // Four different numbers, so that a mix-up of span members would show in the comparison.
  const Span span{3, 9, 1, 4};
  for (const auto& c : cases) {
    const CalError mapped = map_store_err(c.error, span);
    EXPECT_EQ(mapped.code(), c.cal_code) << c.error.to_string();
    EXPECT_EQ(mapped.store_code(), std::string(c.error.code()));
    EXPECT_EQ(mapped.span(), span);
    // The store's text is kept whole at the end, after the CAL prefix.
    EXPECT_TRUE(mapped.to_string().ends_with(": " + c.error.to_string())) << mapped.to_string();
  }
  const CalError store = map_store_err(core::KelnoError::read_only("x"), std::nullopt);
  EXPECT_TRUE(store.to_string().starts_with("CAL-E093: Store error: STO-E004: ")) << store.to_string();

  EXPECT_EQ(authz_store_code(core::KelnoError::auth_e003("x")), "AUT-E003");
  // A code named inside the message wins over the error's own code; without one, as in the next
  // check, the error's own VAL-E001 is used.
  EXPECT_EQ(authz_store_code(core::KelnoError::validation("denied by AUT-E002 policy")), "AUT-E002");
  EXPECT_EQ(authz_store_code(core::KelnoError::validation("plain")), "VAL-E001");
}

// Conversion to JSON is lenient, turning even an unbound parameter into text, whereas
// value_to_string and value_to_f64 refuse a wrong type instead of coercing it.
TEST(ExecValues, ConversionForWritesAndPushdown) {
  EXPECT_EQ(cal_value_to_json(Value::number(3.0)), core::Json(3));
  EXPECT_TRUE(cal_value_to_json(Value::number(3.0)).is_number_integer());
  // 9007199254740992 is 2^53, the first magnitude at which a double can no longer tell
  // neighbouring integers apart. It stays a float, while one less in magnitude, with either sign,
  // is exact and becomes an integer.
  EXPECT_TRUE(cal_value_to_json(Value::number(9007199254740992.0)).is_number_float());
  EXPECT_TRUE(cal_value_to_json(Value::number(-9007199254740991.0)).is_number_integer());
  // JSON has no notation for NaN, so it turns into null.
  EXPECT_TRUE(cal_value_to_json(Value::number(std::nan(""))).is_null());
  EXPECT_EQ(cal_value_to_json(Value::parameter("p")), core::Json("$p"));
  EXPECT_EQ(cal_value_to_json(Value::array({Value::boolean(true), Value::hash("ab")})), core::Json::parse("[true,\"ab\"]"));
  EXPECT_EQ(value_to_string(Value::hash("ab")), "ab");
  EXPECT_EQ(value_to_string(Value::parameter("p")).error().to_string(), "CAL-E008: Unbound parameter \"$p\"");
  EXPECT_EQ(value_to_string(Value::boolean(true)).error().to_string(),
            "CAL-E020: Incompatible types: string vs Boolean { value: true }");
  EXPECT_EQ(value_to_f64(Value::string("1")).error().to_string(),
            "CAL-E020: Incompatible types: number vs String { value: \"1\" }");
  EXPECT_EQ(json_field(core::Json{{"kind", "x"}}), core::Json("x"));
  EXPECT_EQ(json_field(core::Json("kind")), std::nullopt);
}

TEST(ExecHits, GrainResultsFromHits) {
  // The hit knows its successor but the grain's fields do not, so the conversion has to write
  // superseded_by into the fields.
  SearchHit superseded = testing::fact("a", "b", 0.9, 1);
  superseded.superseded_by = testing::test_hash(9);
  // This grain has a superseded_by field of its own, which must win over the value on the hit.
  SearchHit kept = testing::make_hit(core::GrainType::Tool, core::Json{{"superseded_by", "own"}}, 2);
  kept.superseded_by = testing::test_hash(9);
  SearchHit scored = testing::fact("c", "d", 0.5, 3);
  // Only three members are set. The unset ones are written as null, but a hit without any
  // breakdown gets no score_breakdown key.
  scored.score_breakdown = ScoreBreakdown{.bm25_rank = 2, .rrf_score = 0.25, .final_score = 0.5};
  scored.explanation = "why";
  const auto results = hits_to_grain_results({superseded, kept, scored});
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0].fields["superseded_by"], testing::test_hash(9).to_hex());
  EXPECT_EQ(results[1].fields["superseded_by"], "own");
  EXPECT_EQ(results[1].grain_type, "tool");
  const std::string plain = grain_result_json(results[0]);
  EXPECT_EQ(plain.find("score_breakdown"), std::string::npos);
  EXPECT_EQ(plain.find("is_deterministic"), std::string::npos);
  EXPECT_TRUE(plain.starts_with("{\"hash\":\"" + testing::test_hash(1).to_hex() + "\",\"grain_type\":\"fact\""))
      << plain;
  const std::string with_scores = grain_result_json(results[2]);
  EXPECT_NE(with_scores.find("\"score_breakdown\":{\"bm25_rank\":2,\"final_score\":0.5,\"interference_penalty\":null,"),
            std::string::npos)
      << with_scores;
  EXPECT_NE(with_scores.find("\"vector_score\":null"), std::string::npos);
  EXPECT_NE(with_scores.find("\"explanation\":\"why\""), std::string::npos);

  const Condition none{ComparisonCond{"subject", Comparator::Eq, Value::string("zzz")}, std::nullopt};
  // filter_hits takes the hits and the results made from them in the same order, tests the
  // condition and hands back the surviving hits.
  EXPECT_TRUE(filter_hits({superseded, scored}, hits_to_grain_results({superseded, scored}), none).empty());
  const Condition c{ComparisonCond{"subject", Comparator::Eq, Value::string("c")}, std::nullopt};
  const auto only = filter_hits({superseded, scored}, hits_to_grain_results({superseded, scored}), c);
  ASSERT_EQ(only.size(), 1U);
  EXPECT_EQ(only[0].grain.hash, scored.grain.hash);
}

TEST(ExecResult, ExtractGrainsAndCounts) {
  // Payloads that carry no grains give an empty list, not an error.
  EXPECT_TRUE(extract_grains(payload::Count{3}).empty());
  EXPECT_TRUE(extract_grains(payload::Exists{true, "h"}).empty());
  payload::Grains g;
  g.grains.resize(2);
  EXPECT_EQ(extract_grains(g).size(), 2U);
  EXPECT_EQ(result_count(g), 2U);
  // A purge reports the number it stores, an existence check always counts one, and an entity
  // lookup that found nothing counts zero.
  EXPECT_EQ(result_count(payload::Purged{7}), 7U);
  EXPECT_EQ(result_count(payload::Exists{false, "h"}), 1U);
  EXPECT_EQ(result_count(payload::EntityAt{std::nullopt, "world", 0, {}}), 0U);
  // The unset optional and the empty list leave no keys behind, so just three are written.
  EXPECT_EQ(payload_json(payload::Added{"h", "fact", std::nullopt, {}}),
            R"({"type":"added","hash":"h","grain_type":"fact"})");
}

// Operations a facade does not offer answer with an internal error, whereas reranking falls back
// to the given order, 0, 1, 2, so a recall can go on without a reranker.
TEST(FacadeFallbacks, DefaultBodies) {
  TestFacade facade;
  auto acc = facade.cal_accumulate("fact", AccumulateTarget{std::string("h")}, {}, core::Json::object());
  ASSERT_FALSE(acc.has_value());
  EXPECT_EQ(acc.error().to_string(), "SYS-E001: internal error: accumulate not available");
  auto scope = facade.cal_forget_scope("s");
  ASSERT_FALSE(scope.has_value());
  EXPECT_EQ(scope.error().to_string(), "SYS-E001: internal error: destructive operations not available");
  EXPECT_EQ(facade.rerank_passages("q", {"a", "b", "c"}, 3), (std::vector<std::size_t>{0, 1, 2}));
  auto added = facade.cal_add_with_options("fact", core::Json::object(), AddOptions{});
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->hash, testing::test_hash(0xAD));
  EXPECT_EQ(added->extracted_count, 0U);
  EXPECT_TRUE(facade.describe_fields(std::nullopt).empty());
}

}  // namespace
}  // namespace kelno::cal
