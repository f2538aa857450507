/*
 * These tests fill a substrate with facts and observations, run the duplicate sweep over it once,
 * and check the drafts that come back. Facts that match exactly, observations with nearly the same
 * words, and pairs that a decision model judges to be the same claim each give their own kind of
 * draft. Grouping stays inside one namespace, and the oldest grain is kept while the others are
 * superseded by its fields. The judged tests also read the requests the model received, so they
 * pin both what is asked and how much.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_writer.hpp"
#include "loop/analyzers/duplicate_sweep.hpp"
#include "loop/fake_decider.hpp"
#include "loop/fake_substrate.hpp"

namespace kelno::loop {
namespace {

using duplicate_sweep::TokenSet;
using testing::CtxParts;
using testing::grain;
using testing::hash_of;

// The tag becomes the whole hash through hash_of, so tags order facts as hashes do in the tie
// test. The three parts are Json and not strings, so that a test can pass a number as the object.
GrainRecord duplicate_fact(char tag, std::string ns, std::int64_t at, core::Json subject, core::Json relation,
                 core::Json object) {
  return grain(hash_of(tag), "fact", std::move(ns), at,
               {{"subject", std::move(subject)}, {"relation", std::move(relation)}, {"object", std::move(object)}});
}

// Takes a full hash and not a tag, because the larger tests need more ids than single characters
// give comfortably.
GrainRecord obs(std::string hash, std::string ns, std::int64_t at, std::string text) {
  return grain(std::move(hash), "observation", std::move(ns), at, {{"content", std::move(text)}});
}

// Builds a 64-character id: 48 zeros and 16 zero-padded hex digits, so 10 ends in "000a". The
// padding makes text order equal number order. The buffer holds 16 digits and the closing null.
std::string duplicate_hex(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", i);
  return std::string(48, '0') + buf;
}

// The context is built anew on each call, so a test may add grains or set a failure in the same
// parts and sweep again.
LoopResult<std::vector<RecDraft>> sweep_duplicates(const CtxParts& parts) {
  return DuplicateSweep().analyze(parts.ctx());
}

CtxParts with_default_threshold() {
  CtxParts parts;
  // At 0.9 the pair "a b c d" and "a b c d e", with a similarity of 0.8, is not a near duplicate.
  // The judged tests depend on that.
  parts.params = {{"jaccard", 0.9}};
  return parts;
}

// std::get throws if the draft holds another kind of proposal, which fails the test. The reference
// lives only as long as the draft.
const std::string& duplicate_cal(const RecDraft& d) { return std::get<CalProposal>(d.proposal).cal; }

TEST(DuplicateSweepTokens, TokenizeAndJaccard) {
  struct Case {
    std::string text;
    TokenSet tokens;
  };
  // Case is folded, repeats collapse, and underscores and punctuation split words, so "user_id=42"
  // gives three tokens. Text without letters or digits gives the empty set.
  const Case cases[] = {
      {"Hello, hello WORLD!", {"hello", "world"}},
      {"user_id=42", {"42", "id", "user"}},
      {"Caf\xC3\xA9 au lait", {"au", "caf\xC3\xA9", "lait"}},
      {"\xC3\x89T\xC3\x89 \xE2\x85\xA2", {"\xC3\xA9t\xC3\xA9", "\xE2\x85\xB2"}},  // full lowercase, Nl numerals
      {"", {}},
      {"?!, --", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(duplicate_sweep::tokenize(c.text), c.tokens) << c.text;
  // Two empty sets count as identical, where the plain ratio would be 0/0. In the last case 4
  // shared tokens over 5 in the union give 0.8.
  EXPECT_EQ(duplicate_sweep::jaccard({}, {}), 1.0);
  EXPECT_EQ(duplicate_sweep::jaccard({}, {"a"}), 0.0);
  EXPECT_EQ(duplicate_sweep::jaccard({"a", "b", "c", "d"}, {"a", "b", "c", "d", "e"}), 0.8);
}

TEST(DuplicateSweepTokens, ObservationTextTriesEachKeyInTurn) {
  // The first key that holds a string wins: "body" comes before "content", and a numeric "body" is
  // passed over for "text". An empty string is still a text, while null gives no text at all.
  EXPECT_EQ(duplicate_sweep::obs_text({{"body", "b"}, {"content", "c"}}), "b");
  EXPECT_EQ(duplicate_sweep::obs_text({{"body", 3}, {"text", "t"}, {"object", "o"}}), "t");
  EXPECT_EQ(duplicate_sweep::obs_text({{"object", "o"}}), "o");
  EXPECT_EQ(duplicate_sweep::obs_text({{"content", ""}}), "");
  EXPECT_EQ(duplicate_sweep::obs_text({{"content", nullptr}}), std::nullopt);
}

TEST(DuplicateSweepExact, GroupsWithinOneNamespaceAndKeepsTheOldest) {
  CtxParts parts = with_default_threshold();
  // Namespaces differing only in case never merge.
  parts.substrate.add(duplicate_fact('1', "Shared", 10, " User ", "Prefers", "DARK"));
  parts.substrate.add(duplicate_fact('2', "shared", 20, "user", "prefers", "dark"));
  // This fact is added after '2' but has the earlier time, 5 against 20, so it is the keeper. Case
  // and outer spaces are ignored when matching, which pairs it with '2'.
  parts.substrate.add(duplicate_fact('3', "shared", 5, " User ", "Prefers", "DARK "));
  parts.substrate.add(duplicate_fact('4', "shared", 30, "user", "prefers", 7));  // a number is never grouped
  auto drafts = sweep_duplicates(parts);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  const RecDraft& d = (*drafts)[0];
  // The target and summary use the normalized subject "user", while the replacement fields below
  // repeat the keeper's own spelling, spaces included.
  EXPECT_EQ(d.target, "entity:shared/user");
  EXPECT_EQ(d.summary.render(), "Consolidate 2 exact-duplicate grains for \"user\"");
  // The keeper comes first in the evidence, followed by the grain it replaces.
  EXPECT_EQ(d.evidence, (std::vector<std::string>{hash_of('3'), hash_of('2')}));
  EXPECT_EQ(duplicate_cal(d), "SUPERSEDE " + hash_of('2') +
                           R"( WITH fact {"namespace":"shared","object":"DARK ","relation":"Prefers","subject":" User "})");
  EXPECT_EQ(d.severity, Severity::Low);
  EXPECT_EQ(d.action_kind, ActionKind::Consolidate);
  EXPECT_EQ(d.confidence, 0.8);
  EXPECT_EQ(d.importance, 0.5);
  EXPECT_FALSE(d.judged_by || d.metric || d.evidence_query || d.evalset_hash);
}

TEST(DuplicateSweepExact, TiesGoToTheSmallestHash) {
  CtxParts parts = with_default_threshold();
  // All three share time 7 and arrive out of order, so only the hash can decide: 'a' is kept, and
  // 'b' and 'c' are superseded in hash order.
  for (char tag : {'c', 'a', 'b'}) parts.substrate.add(duplicate_fact(tag, "", 7, "s", "r", "o"));
  auto drafts = sweep_duplicates(parts);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].target, "entity:/s");
  const std::string fields = R"( WITH fact {"object":"o","relation":"r","subject":"s"})";
  // Each superseded grain has its own line, with no newline after the last. The empty namespace is
  // missing from the fields, yet the target keeps its slash.
  EXPECT_EQ(duplicate_cal((*drafts)[0]), "SUPERSEDE " + hash_of('b') + fields + "\nSUPERSEDE " + hash_of('c') + fields);
}

TEST(DuplicateSweepNear, SimilarObservationsOfOneNamespace) {
  CtxParts parts = with_default_threshold();
  parts.substrate.add(obs(hash_of('1'), "n", 1, "The build failed on main"));
  parts.substrate.add(obs(hash_of('2'), "n", 2, "the BUILD failed on main!"));
  // The text equals the first one, but namespace "m" keeps it out of the group, so the summary
  // counts 2.
  parts.substrate.add(obs(hash_of('3'), "m", 3, "The build failed on main"));
  auto drafts = sweep_duplicates(parts);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  const RecDraft& d = (*drafts)[0];
  EXPECT_EQ(d.target, "grain:" + hash_of('1'));
  EXPECT_EQ(d.summary.render(), "Consolidate 2 near-duplicate observations (similarity \xE2\x89\xA5 0.9)");
  EXPECT_EQ(duplicate_cal(d), "SUPERSEDE " + hash_of('2') +
                           R"( WITH observation {"content":"The build failed on main","namespace":"n"})");
  // Near duplicates rank lower than exact ones, which are Low.
  EXPECT_EQ(d.severity, Severity::Info);
}

TEST(DuplicateSweepNear, MembersAreComparedWithTheSeedOnly) {
  CtxParts parts = with_default_threshold();
  parts.params = {{"jaccard", 0.7}};
  // b and c are 4/6 apart, below the threshold; each is 0.8 from the seed a.
  parts.substrate.add(obs(hash_of('a'), "", 1, "a b c d"));
  parts.substrate.add(obs(hash_of('b'), "", 2, "a b c d e"));
  parts.substrate.add(obs(hash_of('c'), "", 3, "a b c d f"));
  // An empty text still takes part in the sweep. It cannot join the seed 'a', as an empty set
  // shares no token with it, so it seeds a second group.
  parts.substrate.add(obs(hash_of('d'), "", 4, ""));
  parts.substrate.add(obs(hash_of('e'), "", 5, "?!"));  // both empty sets: similarity 1
  auto drafts = sweep_duplicates(parts);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 2u);
  EXPECT_EQ((*drafts)[0].evidence, (std::vector<std::string>{hash_of('a'), hash_of('b'), hash_of('c')}));
  EXPECT_EQ((*drafts)[1].evidence, (std::vector<std::string>{hash_of('d'), hash_of('e')}));
  // The keeper's empty namespace is left out of the fields.
  EXPECT_EQ(duplicate_cal((*drafts)[1]), "SUPERSEDE " + hash_of('e') + R"( WITH observation {"content":""})");
}

TEST(DuplicateSweepNear, LargeGroupCapsEvidenceNotLines) {
  CtxParts parts = with_default_threshold();
  // The index serves as both hash and time, so grain 0 is the oldest and must be the keeper.
  for (int i = 0; i < 70; ++i) parts.substrate.add(obs(duplicate_hex(i), "n", i, "same words here"));
  auto drafts = sweep_duplicates(parts);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].evidence.size(), 64u);
  EXPECT_EQ((*drafts)[0].evidence.front(), duplicate_hex(0));
  // 70 grains less the keeper leave 69 lines, joined by 68 newlines. The cap of 64 shortens the
  // evidence only; the proposal and the count still cover the whole group.
  EXPECT_EQ(std::ranges::count(duplicate_cal((*drafts)[0]), '\n'), 68);
  EXPECT_EQ((*drafts)[0].summary.args["count"], 70);
}

TEST(DuplicateSweepJudged, BorderlinePairsGoToACalibratedModel) {
  struct Case {
    double answer;
    bool calibrated;
    std::size_t drafts;
    std::size_t calls;
  };
  // An answer of 0.8 is accepted and 0.74 is asked for but turned down, so the cut lies between
  // them. An uncalibrated model is not asked at all, even though it would answer 1.0.
  const Case cases[] = {{0.8, true, 1, 1}, {0.74, true, 0, 1}, {1.0, false, 0, 0}};
  for (const Case& c : cases) {
    // The rig is declared before the parts, which hold a plain pointer to its decider, so it
    // outlives them.
    testing::DeciderRig rig(testing::every_question([&](const std::string&) { return c.answer; }), c.calibrated);
    CtxParts parts = with_default_threshold();
    parts.decider = rig.decider.get();
    parts.substrate.add(obs(hash_of('1'), "n", 1, "a b c d"));
    parts.substrate.add(obs(hash_of('2'), "n", 2, "a b c d e"));
    auto drafts = sweep_duplicates(parts);
    ASSERT_TRUE(drafts);
    ASSERT_EQ(drafts->size(), c.drafts) << c.answer;
    EXPECT_EQ(rig.sent.size(), c.calls) << c.answer;
    if (c.drafts == 0) continue;
    const RecDraft& d = (*drafts)[0];
    EXPECT_EQ(d.summary.render(),
              "Consolidate 2 observations a decision model judged to state the same claim (p = 0.8; token "
              "similarity 0.8)");
    ASSERT_TRUE(d.judged_by);
    EXPECT_EQ(d.judged_by->backend, "scripted");
    EXPECT_EQ(d.judged_by->stage, "duplicate");
    EXPECT_EQ(d.judged_by->answers, (std::map<std::string, double>{{"same_claim", 0.8}}));
    // The pair's key "p0" also names its question, and this is how an answer finds its way back to
    // the pair.
    EXPECT_EQ(core::write_sorted(rig.sent[0]["state"]), R"({"pairs":{"p0":{"a":"a b c d","b":"a b c d e"}}})");
    EXPECT_EQ(rig.sent[0]["questions"]["p0"]["instructions"],
              "Do texts \"a\" and \"b\" of pair \"p0\" (in state.pairs) state the same claim?");
  }
  // No decider at all: only the deterministic kinds.
  CtxParts parts = with_default_threshold();
  parts.substrate.add(obs(hash_of('1'), "n", 1, "a b c d"));
  parts.substrate.add(obs(hash_of('2'), "n", 2, "a b c d e"));
  EXPECT_TRUE(sweep_duplicates(parts)->empty());
}

TEST(DuplicateSweepJudged, BatchesOfSixteenWithinTheBudget) {
  // The 20 bounds the questions for the sweep: of 21 waiting pairs, 16 go in the first request and
  // 4 in the second, and one is never asked.
  testing::DeciderRig rig(testing::every_question([](const std::string&) { return 0.0; }), true, 20);
  CtxParts parts = with_default_threshold();
  parts.decider = rig.decider.get();
  // Separate namespaces keep the count at 21. In a shared one, the identical "a b c d" texts would
  // group as near duplicates instead.
  for (int i = 0; i < 21; ++i) {  // 21 borderline pairs, one namespace each
    parts.substrate.add(obs(duplicate_hex(2 * i), "ns" + std::to_string(i), 2 * i, "a b c d"));
    parts.substrate.add(obs(duplicate_hex(2 * i + 1), "ns" + std::to_string(i), 2 * i + 1, "a b c d e"));
  }
  ASSERT_TRUE(sweep_duplicates(parts));
  ASSERT_EQ(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[0]["questions"].size(), 16u);
  EXPECT_EQ(rig.sent[1]["questions"].size(), 4u);
  // Keys start again at p0 in each request, so the second holds p0 to p3.
  EXPECT_TRUE(rig.sent[1]["questions"].contains("p3"));
  EXPECT_FALSE(rig.sent[1]["questions"].contains("p4"));
}

TEST(DuplicateSweepJudged, AnObservationJoinsOneJudgedPairAtMost) {
  testing::DeciderRig rig(testing::every_question([](const std::string&) { return 1.0; }));
  CtxParts parts = with_default_threshold();
  parts.decider = rig.decider.get();
  parts.substrate.add(obs(hash_of('a'), "", 1, "a b c d"));
  parts.substrate.add(obs(hash_of('b'), "", 2, "a b c d e"));
  parts.substrate.add(obs(hash_of('c'), "", 3, "a b c d f"));
  auto drafts = sweep_duplicates(parts);
  ASSERT_TRUE(drafts);
  // All three pairs are asked: a-b and a-c at 0.8, and b-c at 4/6.
  EXPECT_EQ(rig.sent[0]["questions"].size(), 3u);
  ASSERT_EQ(drafts->size(), 1u);
  // The model says yes to every pair, but once a-b is taken, both other pairs contain a used
  // member, so 'c' stays out.
  EXPECT_EQ((*drafts)[0].evidence, (std::vector<std::string>{hash_of('a'), hash_of('b')}));
}

TEST(DuplicateSweep, ReadsFailWholeAndOrderIsByTarget) {
  CtxParts parts = with_default_threshold();
  // An empty substrate is a success with no drafts, not an error.
  EXPECT_TRUE(sweep_duplicates(parts)->empty());
  parts.substrate.add(duplicate_fact('1', "n", 1, "s", "r", "o"));
  parts.substrate.add(duplicate_fact('2', "n", 2, "s", "r", "o"));
  parts.substrate.add(obs(hash_of('0'), "n", 1, "x y"));
  parts.substrate.add(obs(hash_of('9'), "n", 2, "x y"));
  auto both = sweep_duplicates(parts);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_TRUE((*both)[0].target.starts_with("entity:"));
  EXPECT_TRUE((*both)[1].target.starts_with("grain:"));
  // Only the observation read fails here. The fact duplicates could still be found, but the sweep
  // returns the error and no partial list.
  parts.substrate.failing.insert({"observation", "*"});
  auto failed = sweep_duplicates(parts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), LoopErrorKind::Substrate);
}

}  // namespace
}  // namespace kelno::loop
