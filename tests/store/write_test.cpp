/*
 * Drives the write path of a memory (add, batch add, supersede, add-if-novel) and the point reads
 * that depend on it, checking results against the tables themselves. A typical test opens a
 * TempMemory, writes through the public functions, then reads grains, heads and oplog back with
 * plain SQL. The failure tests take a snapshot of row counts, arm the fixture's FaultPlan, write,
 * disarm, and compare. Disarming has to come before the comparison, because the counting queries
 * go through the same wrapped Db.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/clock.hpp"
#include "store/recall/backend_install.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/add_if_novel.hpp"
#include "store/write/insert_prepped.hpp"
#include "store/governance/attestations.hpp"
#include "store/governance/signer.hpp"
#include "store/write/supersede.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;
using testing::fact;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::vector<std::string> kIndexTables = {"grains", "fts_post", "fts_doc", "triples", "osp",
                                               "entity_latest", "heads", "prov_idx", "embeddings",
                                               "oplog", "ns_reg"};

// Holds row counts, not contents, so equality shows that nothing was added or removed; a test that
// cares about a changed column asks for it with its own query.
std::map<std::string, std::int64_t> snapshot(TempMemory& m) {
  std::map<std::string, std::int64_t> out;
  for (const auto& t : kIndexTables) out[t] = m.count(t);
  return out;
}

// Embedder with predictable output: three floats, the first being the text's length in bytes. The
// mode bends only embed_batch; embed and embed_as succeed whatever it is. OneShort and WrongWidth
// alter the last vector and so need at least one text.
class FakeEmbed final : public EmbedBackend {
 public:
  enum class Mode { Ok, Fail, OneShort, WrongWidth };
  explicit FakeEmbed(Mode mode = Mode::Ok) : mode_(mode) {}
  std::size_t dim() const override { return 3; }
  core::Result<Vector> embed(std::string_view t) override { return embed_as(t, false); }
  std::string model() const override { return "fake"; }
  core::Result<Vector> embed_as(std::string_view t, bool) override {
    return Vector{static_cast<float>(t.size()), 1.0F, 0.5F};
  }
  core::Result<std::vector<Vector>> embed_batch(std::span<const std::string> texts, bool q) override {
    // Counted before the mode is looked at, so a failing call counts too.
    ++calls;
    if (mode_ == Mode::Fail) return std::unexpected(core::KelnoError::storage("embed command 'x' exited with 1"));
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(*embed_as(t, q));
    if (mode_ == Mode::OneShort) out.pop_back();
    // One extra float makes the last vector 4 wide while dim() still says 3; the vectors before it
    // keep the right width.
    if (mode_ == Mode::WrongWidth) out.back().push_back(9.0F);
    return out;
  }
  int calls = 0;

 private:
  Mode mode_;
};

TEST(WriteAddTest, ReAddIsNoOpReturningSameAddress) {
  TempMemory m;
  const core::Fact f = fact("alice", "likes", "tea");
  auto first = add(m.store(), f);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const auto before = snapshot(m);
  // A copy, not a reference: counters() exposes the live values, and a reference would compare
  // them with themselves after the second add.
  const StoreCounters counters = m.store().counters();
  auto second = add(m.store(), f);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(snapshot(m), before);
  // Equal row counts alone would not show numbers that were reserved and then left unused, so the
  // counters are compared as well.
  EXPECT_EQ(m.store().counters().next_seq, counters.next_seq);
  EXPECT_EQ(m.store().counters().next_op_seq, counters.next_op_seq);
  EXPECT_EQ(m.store().counters().last_hlc, counters.last_hlc);
}

TEST(WriteAddTest, BatchWithRepeatStoresEachGrainOnceWithConsecutiveNumbers) {
  TempMemory m;
  const core::Fact a = fact("a", "r", "1");
  const core::Fact b = fact("b", "r", "2");
  // The repeated pointer gives three answers but two rows: positions 0 and 2 carry the same
  // address, and the sequence numbers span exactly 1.
  const core::AddableDyn* batch[] = {&a, &b, &a};
  auto hashes = add_batch_inner(m.store(), batch);
  ASSERT_TRUE(hashes.has_value()) << hashes.error().to_string();
  ASSERT_EQ(hashes->size(), 3U);
  EXPECT_EQ((*hashes)[0], (*hashes)[2]);
  EXPECT_NE((*hashes)[0], (*hashes)[1]);
  EXPECT_EQ(m.count("grains"), 2);
  EXPECT_EQ(m.scalar("SELECT MAX(seq) - MIN(seq) FROM grains"), 1);
  // Op-log rows: consecutive numbers and clock values, op 1 each.
  EXPECT_EQ(m.scalar("SELECT MAX(op_seq) - MIN(op_seq) FROM oplog"), 1);
  EXPECT_EQ(m.scalar("SELECT MAX(hlc) - MIN(hlc) FROM oplog"), 1);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM oplog WHERE op = 1"), 2);
  // The namespace registry counts stored grains, so the repeat does not raise n to 3.
  EXPECT_EQ(m.scalar("SELECT n FROM ns_reg"), 2);

  // Already stored: no transaction at all.
  m.plan().fail_begin = true;
  // With begin set to fail, a write that opened a transaction would come back as an error; success
  // therefore shows that the lookup alone answered.
  auto again = add_batch_inner(m.store(), batch);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *hashes);
  m.plan().disarm();
}

TEST(WriteAddTest, EmptyBatchAndReadOnlyHandle) {
  TempMemory m;
  auto empty = add_batch_inner(m.store(), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(add(m.store(), fact("x", "y", "z")).has_value());

  KelnoOptions ro;
  ro.read_only = true;
  m.reopen(ro);
  // The same empty batch that succeeds on a writable handle is refused here, so the read-only
  // check comes before the shortcut for having nothing to do.
  auto refused = add_batch_inner(m.store(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "STO-E004");
  EXPECT_THAT(refused.error().to_string(), HasSubstr("cannot add a grain"));
}

TEST(WriteAddTest, FailureAnywhereInTheTransactionStoresNothing) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), fact("seed", "r", "0")).has_value());
  core::Fact linked = fact("alice", "knows", "bob");
  // Sixty-four hex digits have the form of an address, though no grain here has it. The link gives
  // the batch provenance to write, so the faults can reach that part of the transaction as well.
  linked.common().derived_from = std::string(64, 'a');
  const core::Fact b = fact("carol", "likes", "tea");
  const core::Fact c = fact("dave", "likes", "coffee");
  const core::AddableDyn* batch[] = {&linked, &b, &c};

  // Fail each statement of the write in turn, then the commit.
  int faults = 0;
  // Turn n makes the n-th statement fail. The loop ends at the first n beyond the last statement
  // of the write, where the armed fault is never reached and the batch goes through.
  for (std::uint64_t n = 1;; ++n) {
    const auto before = snapshot(m);
    const auto doc_count = m.store().counters().doc_count;
    const auto next_seq = m.store().counters().next_seq;
    m.plan().arm_statement(n);
    auto r = add_batch_inner(m.store(), batch);
    m.plan().disarm();
    if (r.has_value()) break;
    ++faults;
    EXPECT_EQ(snapshot(m), before) << "fault at statement " << n;
    // The document statistics live in memory, where a database rollback cannot restore them, so
    // they may move only once the write has succeeded.
    EXPECT_EQ(m.store().counters().doc_count, doc_count) << "statistics moved at statement " << n;
    // Reserved numbers are not handed out again.
    EXPECT_GE(m.store().counters().next_seq, next_seq);
    // Stops the loop if the write keeps failing for a reason other than the armed statement.
    ASSERT_LT(n, 200U);
  }
  // The lookups, the registry rows, the dictionary rows and one multi-row
  // insert per index table, the heads.
  EXPECT_GT(faults, 15);

  // A second memory is needed because the last turn of the loop stored the batch in the first one;
  // adding it there again would write nothing and never reach a commit.
  TempMemory fresh;
  const auto before = snapshot(fresh);
  fresh.plan().fail_commit = true;
  auto r = add_batch_inner(fresh.store(), batch);
  fresh.plan().disarm();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(snapshot(fresh), before);
  EXPECT_EQ(fresh.store().counters().doc_count, 0);
  // The dictionary caches were dropped with the failed commit; a retry
  // interns again and stores the whole batch.
  auto ok = add_batch_inner(fresh.store(), batch);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(fresh.count("grains"), 3);
  // Joins the triple to its term row. A term id remembered from the rolled-back transaction would
  // point at no row in terms, and the count would be 0.
  EXPECT_EQ(fresh.scalar("SELECT COUNT(*) FROM triples t JOIN terms s ON s.id = t.s WHERE s.term = 'dave'"), 1);
}

// A row of the batch meeting a stored key fails the write whole: nothing
// of the batch stays, and the handle is out of the transaction and writes
// again (the reserved numbers moved on past the planted rows).
TEST(WriteAddTest, ACollidingRowFailsTheWholeBatch) {
  struct Case {
    std::string table;
    std::string plant;
    bool by_op;
  };
  // Each plant takes the number to occupy as ?1, and by_op says which counter that number comes
  // from. The planted grain has an empty blob, which lets the final count tell it from real ones.
  const std::vector<Case> cases = {
      {"grains", "INSERT INTO grains(seq, ns, blob) VALUES (?1, 1, x'')", false},
      {"oplog", "INSERT INTO oplog(op_seq, hlc, op, hash, ns) VALUES (?1, 0, 3, NULL, NULL)", true},
  };
  for (const Case& c : cases) {
    TempMemory m;
    ASSERT_TRUE(add(m.store(), fact("seed", "r", "0")).has_value());
    const core::Fact a = fact("alice", "likes", "tea");
    const core::Fact b = fact("bob", "likes", "coffee");
    const core::Fact d = fact("carol", "likes", "cocoa");
    const core::AddableDyn* batch[] = {&a, &b, &d};
    // A live reference this time, so the number is worked out before the batch moves the counters
    // on.
    const StoreCounters& counters = m.store().counters();
    // Aims at the middle of the batch: with the next number at 5, the three rows would take 5, 6
    // and 7, and the planted row sits on 6. The first row is therefore free to insert and has to
    // be undone with the rest.
    const std::int64_t second = (c.by_op ? counters.next_op_seq : counters.next_seq) + 1;
    ASSERT_TRUE(m.store().db().execute(c.plant, {second}).has_value());
    const auto before = snapshot(m);
    auto r = add_batch_inner(m.store(), batch);
    ASSERT_FALSE(r.has_value()) << c.table;
    EXPECT_THAT(r.error().to_string(), HasSubstr("UNIQUE constraint failed: " + c.table)) << c.table;
    // The snapshot was taken after planting, so the planted row is part of the expected state.
    EXPECT_EQ(snapshot(m), before) << c.table;
    auto again = add_batch_inner(m.store(), batch);
    ASSERT_TRUE(again.has_value()) << c.table << ": " << again.error().to_string();
    // One seed and three batch grains make 4; the condition leaves out the planted grain, and in
    // the oplog case there is none to leave out.
    EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM grains WHERE blob <> x''"), 4) << c.table;
  }
}

TEST(WriteAddTest, EmbedderFailuresStoreNothing) {
  // The numbers in the messages follow from a batch of two facts: OneShort returns 2 - 1 = 1
  // vector, and WrongWidth returns one of 3 + 1 = 4 floats. The texts are compared whole, so a
  // change of wording has to be made here too.
  const std::vector<std::pair<FakeEmbed::Mode, std::string>> cases = {
      {FakeEmbed::Mode::Fail, "STO-E001: storage error: embed command 'x' exited with 1"},
      {FakeEmbed::Mode::OneShort,
       "VAL-E001: validation error: embed backend returned 1 vectors for 2 texts — a positional mismatch "
       "would attach each grain the wrong vector"},
      {FakeEmbed::Mode::WrongWidth, "VAL-E001: validation error: embed backend returned 4 dims, expected 3"},
  };
  for (const auto& [mode, message] : cases) {
    TempMemory m;
    set_embedder(m.store(), std::make_shared<FakeEmbed>(mode));
    const core::Fact a = fact("a", "r", "1");
    const core::Fact b = fact("b", "r", "2");
    const core::AddableDyn* batch[] = {&a, &b};
    auto r = add_batch_inner(m.store(), batch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), message);
    // The embedder's answer is checked before it can leave a trace: neither a grain nor an op-log
    // row remains, not even for the fact whose own vector was good.
    EXPECT_EQ(m.count("grains"), 0);
    EXPECT_EQ(m.count("oplog"), 0);
  }
  TempMemory m;
  auto embed = std::make_shared<FakeEmbed>();
  EXPECT_EQ(set_embedder(m.store(), embed).value(), std::nullopt);
  const core::Fact a = fact("a", "r", "1");
  const core::Fact b = fact("b", "r", "2");
  const core::AddableDyn* batch[] = {&a, &b};
  ASSERT_TRUE(add_batch_inner(m.store(), batch).has_value());
  EXPECT_EQ(embed->calls, 1);  // one call per write
  EXPECT_EQ(m.count("embeddings"), 2);
  auto model = m.store().meta_get("embedding_model");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->value_or(""), "fake");
}

TEST(WriteAddTest, ClockValuesStayIncreasingWhenTheClockIsBehind) {
  TempMemory m;
  // Puts the last clock value 100 seconds ahead of now. Multiplying the milliseconds by 65536
  // leaves the low 16 bits zero, which gives room to count upwards within one millisecond.
  const std::int64_t ahead = (now_ms() + 100000) * 65536;
  m.store().counters().last_hlc = ahead;
  const core::Fact a = fact("a", "r", "1"), b = fact("b", "r", "2"), c = fact("c", "r", "3");
  const core::AddableDyn* batch[] = {&a, &b, &c};
  ASSERT_TRUE(add_batch_inner(m.store(), batch).has_value());
  // The wall clock is behind the last value, so each entry takes the previous one plus 1: three
  // grains get ahead + 1, ahead + 2 and ahead + 3.
  EXPECT_EQ(m.scalar("SELECT MIN(hlc) FROM oplog"), ahead + 1);
  EXPECT_EQ(m.scalar("SELECT MAX(hlc) FROM oplog"), ahead + 3);
}

TEST(WriteAddTest, ReservedNamespaceAndPatternsAreRefused) {
  TempMemory m;
  // The last name hides a zero-width space, written as its three UTF-8 bytes because it would not
  // show in the source. The escape ends where it should because the letter after it, w, is not a
  // hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"agent:attest", "reserved for attestations"},
      {"org.*", "takes an exact namespace, not a pattern"},
      {"my ns", "spellable namespace"},
      {"zero\xe2\x80\x8bwidth", "spellable namespace"},
  };
  for (const auto& [ns, text] : cases) {
    auto r = add(m.store(), fact("a", "b", "c").namespace_(ns));
    ASSERT_FALSE(r.has_value()) << ns;
    EXPECT_EQ(r.error().code(), "VAL-E001");
    EXPECT_THAT(r.error().to_string(), HasSubstr(text));
  }
  EXPECT_EQ(m.count("grains"), 0);
}

TEST(WriteInsertTest, IndexRowsOfOneFact) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), fact("alice", "likes", "tea", 1000)).has_value());
  auto second = add(m.store(), fact("alice", "likes", "coffee", 2000));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(m.count("triples"), 2);
  EXPECT_EQ(m.count("osp"), 0);  // not an entity relation
  // Both facts share subject and relation, so they compete for one latest entry while each keeps
  // its own triple.
  EXPECT_EQ(m.count("entity_latest"), 1);
  EXPECT_EQ(m.count("heads"), 1);  // the newer add replaced the head
  EXPECT_EQ(m.scalar("SELECT seq FROM heads"), m.scalar("SELECT MAX(seq) FROM grains"));
  // Postings of "alice likes coffee": three distinct tokens, doc length 3.
  EXPECT_EQ(m.scalar("SELECT len FROM fts_doc WHERE seq = (SELECT MAX(seq) FROM grains)"), 3);
  EXPECT_EQ(m.store().counters().doc_count, 2);
  // Two documents of three tokens each, "alice likes tea" and "alice likes coffee", give 6.
  EXPECT_EQ(m.store().counters().total_doc_len, 6);
}

TEST(WriteInsertTest, VecToJsonAndFtsDelta) {
  // Small values are written out in decimal rather than with an exponent, negative zero keeps its
  // sign, and an empty vector is still a valid JSON array.
  const std::vector<std::pair<std::vector<float>, std::string>> cases = {
      {{0.5F, 1.0F, -2.25F}, "[0.5,1,-2.25]"},
      {{1.0F, 2.5F}, "[1,2.5]"},
      {{1e-7F}, "[0.0000001]"},
      {{-0.0F}, "[-0]"},
      {{}, "[]"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(vec_to_json(v), text);

  std::vector<GrainPrep> preps;
  // Each pair is the number of postings and the document length. The first grain has no postings
  // and does not count as a document, so the delta is 2 documents and 7 + 9 = 16 tokens.
  for (auto [n, len] : std::vector<std::pair<int, int>>{{0, 0}, {4, 7}, {6, 9}}) {
    GrainPrep g(core::Hash(core::Hash::Bytes{}));
    for (int i = 0; i < n; ++i) g.postings.emplace_back(i, 1);
    g.doc_len = len;
    preps.push_back(std::move(g));
  }
  EXPECT_EQ(fts_delta(preps), (std::pair<std::int64_t, std::int64_t>{2, 16}));
}

TEST(WriteSupersedeTest, FlipsTheOldGrainAndItsHead) {
  TempMemory m;
  auto old = add(m.store(), fact("alice", "likes", "tea", 1000));
  ASSERT_TRUE(old.has_value());
  core::Fact next = fact("alice", "likes", "coffee", 2000);
  // next is passed as a mutable object: supersede writes the old grain's address into its
  // derived_from, which the check below reads back.
  auto fresh = supersede(m.store(), *old, next);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  EXPECT_EQ(next.common().derived_from, old->to_hex());
  // The old row is followed by seq from here on, since triples are keyed by seq and not by
  // address.
  const std::int64_t old_seq = m.scalar("SELECT seq FROM grains WHERE hash = ?1", {hash_param(*old)});
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM grains WHERE seq = ?1 AND svt IS NOT NULL AND superseded_by = ?2",
                     {old_seq, hash_param(*fresh)}), 1);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM grains WHERE hash = ?1 AND supersedes = ?2",
                     {hash_param(*fresh), hash_param(*old)}), 1);
  // The old triple may stay in the table, but it must no longer be marked current.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM triples WHERE seq = ?1 AND cur = 1", {old_seq}), 0);
  EXPECT_EQ(m.count("heads"), 1);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM entity_latest WHERE hash = ?1", {hash_param(*fresh)}), 1);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM prov_idx WHERE parent = ?1", {hash_param(*old)}), 1);
  // op 1 then op 2 for the new grain, consecutive numbers, rising clock.
  auto ops = m.store().db().query("SELECT op_seq, hlc, op, hash FROM oplog ORDER BY op_seq", {});
  ASSERT_TRUE(ops.has_value());
  ASSERT_EQ(ops->size(), 3U);
  EXPECT_EQ((*ops)[1].integer(2), 1);
  EXPECT_EQ((*ops)[2].integer(2), 2);
  EXPECT_EQ(*(*ops)[2].integer(0), *(*ops)[1].integer(0) + 1);
  EXPECT_GT(*(*ops)[2].integer(1), *(*ops)[1].integer(1));
  // The op 2 entry carries the address of the new grain, not of the one it replaces.
  EXPECT_EQ((*ops)[2].blob(3), (*ops)[1].blob(3));

  // The same version again (a retry after a lost answer) is found stored;
  // another one is refused.
  core::Fact same = fact("alice", "likes", "coffee", 2000);
  // The old grain is already superseded at this point, so the repeat has to be recognised before
  // that state is treated as a conflict. The counts below stay at two grains and three log
  // entries.
  auto repeated = supersede(m.store(), *old, same);
  ASSERT_TRUE(repeated.has_value()) << repeated.error().to_string();
  EXPECT_EQ(*repeated, *fresh);
  EXPECT_EQ(m.count("grains"), 2);
  EXPECT_EQ(m.count("oplog"), 3);
  core::Fact again = fact("alice", "likes", "milk", 3000);
  auto twice = supersede(m.store(), *old, again);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().code(), "MEM-E002");
  EXPECT_FALSE(again.common().derived_from.has_value()) << "a refused version is left as it was given";
  // An address that was never stored gives MEM-E001, distinct from the MEM-E002 of a grain that
  // already has a successor.
  auto unknown = supersede(m.store(), core::Hash(core::Hash::Bytes{}), again);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), "MEM-E001");
  EXPECT_EQ(m.count("grains"), 2);
}

TEST(WriteSupersedeTest, OtherSubjectRestoresTheOlderHeadOfTheOldKey) {
  TempMemory m;
  // Two heads of one key only arise through bundle forks; build the second
  // with a direct row, as a fork would.
  auto a = add(m.store(), fact("alice", "likes", "tea", 1000));
  auto b = add(m.store(), fact("alice", "likes", "coffee", 2000));
  ASSERT_TRUE(a && b);
  // Adding coffee replaced tea's row in heads, so it is copied back from grains, leaving
  // alice/likes with two heads.
  ASSERT_TRUE(m.store().db().execute(
      "INSERT INTO heads(ns,s,p,seq,hash,created_at) SELECT ns,s,p,seq,hash,created_at FROM grains WHERE hash=?1",
      {hash_param(*a)}));
  // The replacement has another subject and so does not become a head of alice/likes. Once coffee
  // is superseded, the only head left for that key is tea, and latest must fall back to it.
  core::Fact moved = fact("bob", "likes", "coffee", 3000);
  ASSERT_TRUE(supersede(m.store(), *b, moved).has_value());
  auto latest_alice = latest(m.store(), "shared", "alice", "likes");
  ASSERT_TRUE(latest_alice.has_value());
  ASSERT_TRUE(latest_alice->has_value());
  EXPECT_EQ((*latest_alice)->hash, *a);
}

// Fails each statement of the supersede in turn, checking that a failed one
// leaves every table as it was; returns the address of the one that passes.
core::Hash supersede_through_every_fault(TempMemory& m, const core::Hash& old) {
  // The bound only keeps the loop finite; it ends earlier, at the first n that lies past the last
  // statement of the supersede.
  for (std::uint64_t n = 1; n < 200; ++n) {
    const auto before = snapshot(m);
    // Built anew in each turn because supersede may set derived_from on the fact it is given. The
    // content is the same each time, so every attempt is for the same version.
    core::Fact next = fact("alice", "likes", "coffee", 2000);
    m.plan().arm_statement(n);
    auto r = supersede(m.store(), old, next);
    m.plan().disarm();
    if (r.has_value()) return *r;
    EXPECT_EQ(snapshot(m), before) << "fault at statement " << n;
  }
  // The function returns a value, and the ASSERT macros need one that returns void, so the failure
  // is recorded without leaving the function.
  ADD_FAILURE() << "supersede never passed";
  return old;
}

TEST(WriteSupersedeTest, FailureInTheFlipRollsBackTheNewGrain) {
  TempMemory m;
  auto old = add(m.store(), fact("alice", "likes", "tea", 1000));
  ASSERT_TRUE(old.has_value());
  supersede_through_every_fault(m, *old);
}

void install_author_key(Kelno& store) {
  auto key = set_signing_key_hex(store, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(key.has_value()) << key.error().to_string();
}

// A new version and its attestation commit together or not at all, and the
// supersede entry still follows both in the op log.
TEST(WriteSupersedeTest, TheNewVersionIsAttestedInItsOwnTransaction) {
  TempMemory m;
  // The key is set before the first add, so the old grain is attested as well and accounts for the
  // first two of the five log entries expected below.
  install_author_key(m.store());
  auto old = add(m.store(), fact("alice", "likes", "tea", 1000));
  ASSERT_TRUE(old.has_value());
  const core::Hash fresh = supersede_through_every_fault(m, *old);
  auto attestations = all_attestations(m.store());
  ASSERT_TRUE(attestations.has_value());
  // Exactly one, although many tries came before the one that passed: an attestation left behind
  // by a failed try would raise the count.
  EXPECT_EQ(std::ranges::count_if(*attestations, [&](const auto& a) { return a && a->attests == fresh; }), 1);
  // old, its attestation, then in one write the new version, its
  // attestation and the flip, numbered one after the other (failed tries
  // used up numbers before them).
  auto ops = m.store().db().query("SELECT op_seq, op, hash FROM oplog ORDER BY op_seq", {});
  ASSERT_TRUE(ops.has_value());
  ASSERT_EQ(ops->size(), 5U);
  // Starts at 3 to compare entries 2, 3 and 4 with one another. The step from entry 1 to entry 2
  // is left out because the failed tries lie between them and leave a gap.
  for (std::size_t i = 3; i < ops->size(); ++i) EXPECT_EQ(*(*ops)[i].integer(0), *(*ops)[i - 1].integer(0) + 1);
  EXPECT_EQ((*ops)[2].blob(2), Bytes(fresh.bytes().begin(), fresh.bytes().end()));
  EXPECT_EQ((*ops)[4].integer(1), 2);
  // The flip names the new version, the same address as entry 2, with the attestation logged
  // between the two.
  EXPECT_EQ((*ops)[4].blob(2), (*ops)[2].blob(2));
}

TEST(WriteSupersedeTest, BundleFlipAppliesOnceAndForksAnAlreadySupersededParent) {
  TempMemory m;
  auto parent = add(m.store(), fact("alice", "likes", "tea", 1000));
  auto child = add(m.store(), fact("alice", "likes", "coffee", 2000));
  auto second = add(m.store(), fact("alice", "likes", "milk", 3000));
  ASSERT_TRUE(parent && child && second);
  // The child is already stored as an ordinary grain; the flip only records that it replaces the
  // parent. The returned flag tells whether anything was applied, so the same pair a second time
  // gives false without being an error.
  auto first_flip = apply_supersede_flip(m.store(), *parent, *child);
  ASSERT_TRUE(first_flip.has_value()) << first_flip.error().to_string();
  EXPECT_TRUE(*first_flip);
  EXPECT_FALSE(*apply_supersede_flip(m.store(), *parent, *child));
  // Another child of the same parent becomes an extra head; being newer, it
  // becomes the latest value.
  EXPECT_TRUE(*apply_supersede_flip(m.store(), *parent, *second));
  auto now = latest(m.store(), "shared", "alice", "likes");
  ASSERT_TRUE(now && now->has_value());
  // created_at decides between the two heads: milk at 3000 wins over coffee at 2000.
  EXPECT_EQ((*now)->hash, *second);
}

TEST(WriteSupersedeTest, LogOpOfAnUnknownAddressHasNoNamespace) {
  TempMemory m;
  const core::Hash unknown(core::Hash::Bytes{1});
  // The clock value is given by the caller and stored as it is. With no grain to take a namespace
  // from, ns stays NULL and the entry is still written.
  ASSERT_TRUE(log_op(m.store(), unknown, 12345).has_value());
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM oplog WHERE op = 2 AND ns IS NULL AND hlc = 12345"), 1);
}

TEST(WriteAddIfNovelTest, OnlyNewValuesAreWritten) {
  TempMemory m;
  auto tea = add_dyn_if_novel(m.store(), fact("alice", "likes", "tea", 1000));
  ASSERT_TRUE(tea.has_value());
  EXPECT_TRUE(tea->second);
  const auto ops = m.count("oplog");
  // Only created_at differs from the first call. Novelty is judged by the value, so nothing is
  // logged and the address of the stored grain comes back with false.
  auto tea_again = add_dyn_if_novel(m.store(), fact("alice", "likes", "tea", 5000));
  ASSERT_TRUE(tea_again.has_value());
  EXPECT_FALSE(tea_again->second);
  EXPECT_EQ(tea_again->first, tea->first);
  EXPECT_EQ(m.count("oplog"), ops);

  auto coffee = add_dyn_if_novel(m.store(), fact("alice", "likes", "coffee", 2000));
  ASSERT_TRUE(coffee && coffee->second);
  // Tea was stored before, but coffee is the current value by now, so tea counts as new again. The
  // comparison is with the latest value, not with the whole history.
  auto tea_later = add_dyn_if_novel(m.store(), fact("alice", "likes", "tea", 3000));
  ASSERT_TRUE(tea_later && tea_later->second);
}

TEST(WriteAddIfNovelTest, ReAddingAStoredSupersededGrainIsANoOp) {
  TempMemory m;
  const core::Fact tea = fact("alice", "likes", "tea", 1000);
  auto first = add_dyn_if_novel(m.store(), tea);
  ASSERT_TRUE(first.has_value());
  core::Fact coffee = fact("alice", "likes", "coffee", 2000);
  ASSERT_TRUE(supersede(m.store(), first->first, coffee).has_value());
  const auto before = snapshot(m);
  // The value differs from the current one, coffee, which alone would make it novel. But this is
  // the very grain already stored, created_at included, so its own address comes back and the
  // superseded grain is not revived.
  auto readd = add_dyn_if_novel(m.store(), tea);
  ASSERT_TRUE(readd.has_value()) << readd.error().to_string();
  EXPECT_EQ(readd->first, first->first);
  EXPECT_FALSE(readd->second);
  EXPECT_EQ(snapshot(m), before);
}

TEST(WriteLookupTest, PointReads) {
  TempMemory m;
  auto h = add(m.store(), fact("alice", "likes", "tea"));
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(*has_grain(m.store().db(), *h));
  // All zero bytes stand in for an address that no grain in this memory has; its hex form is the
  // 64 zeros in the message below.
  const core::Hash unknown(core::Hash::Bytes{});
  EXPECT_FALSE(*has_grain(m.store().db(), unknown));
  auto missing = get(m.store(), unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "MEM-E001: grain not found: " + std::string(64, '0'));
  // A number without a row is an empty optional inside a successful result, whereas get treats an
  // unknown address as an error.
  EXPECT_FALSE(grain_by_seq(m.store().db(), 999)->has_value());
  auto got = get(m.store(), *h);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get_str("object"), "tea");
  auto pattern = latest(m.store(), "org.*", "alice", "likes");
  ASSERT_FALSE(pattern.has_value());
  EXPECT_THAT(pattern.error().to_string(), HasSubstr("latest takes an exact namespace"));
  EXPECT_FALSE(latest(m.store(), "shared", "nobody", "likes")->has_value());
  // An address with no successor recorded is its own head, and the walk does not check that the
  // grain exists.
  EXPECT_EQ(*current_head(m.store(), unknown), unknown);
}

// latest finds the head's record through the head's seq; whatever that seq
// holds, the answer is the grain the head's address names.
TEST(WriteLookupTest, LatestAnswersTheHeadAddressWhateverItsSeqHolds) {
  struct Case {
    const char* name;
    const char* edit;  // run on alice/likes's head row; ?1 is bob's grain
    bool found;        // else MEM-E001 for the head's address
  };
  // The condition hash <> ?1 picks alice's row, since ?1 is bob's address and the table has one
  // row for each. The untouched case runs a harmless SELECT so that it binds the same parameter as
  // the others. In the second case an answer taken from seq alone would be bob's coffee.
  const Case cases[] = {
      {"untouched", "SELECT ?1", true},
      {"seq of another grain", "UPDATE entity_latest SET seq = (SELECT seq FROM grains WHERE hash = ?1) "
                               "WHERE hash <> ?1", true},
      {"seq null", "UPDATE entity_latest SET seq = NULL WHERE hash <> ?1", true},
      {"seq of no row", "UPDATE entity_latest SET seq = 999 WHERE hash <> ?1", true},
      {"address of no grain, seq of another",
       "UPDATE entity_latest SET seq = (SELECT seq FROM grains WHERE hash = ?1), hash = zeroblob(32) "
       "WHERE hash <> ?1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempMemory m;
    auto tea = add(m.store(), fact("alice", "likes", "tea"));
    auto bob = add(m.store(), fact("bob", "likes", "coffee"));
    ASSERT_TRUE(tea && bob);
    ASSERT_TRUE(m.store().db().execute(c.edit, {hash_param(*bob)}).has_value());
    auto head = latest(m.store(), "shared", "alice", "likes");
    if (c.found) {
      ASSERT_TRUE(head.has_value()) << head.error().to_string();
      ASSERT_TRUE(head->has_value());
      EXPECT_EQ((*head)->hash, *tea);
      EXPECT_EQ((*head)->get_str("object"), "tea");
    } else {
      ASSERT_FALSE(head.has_value());
      // zeroblob(32) is an address of 32 zero bytes, printed as 64 zeros. The seq beside it leads
      // to a real grain, which must not be returned in its place.
      EXPECT_EQ(head.error().to_string(), "MEM-E001: grain not found: " + std::string(64, '0'));
    }
    // Bob's row is left out of the edits, so his answer has to be the same in every case.
    auto other = latest(m.store(), "shared", "bob", "likes");
    ASSERT_TRUE(other.has_value() && other->has_value());
    EXPECT_EQ((*other)->hash, *bob);
  }
}

TEST(WriteLookupTest, CurrentHeadWalkIsBounded) {
  TempMemory m;
  std::vector<core::Hash> chain;
  auto first = add(m.store(), fact("x", "v", "0", 1));
  ASSERT_TRUE(first.has_value());
  chain.push_back(*first);
  for (int i = 1; i <= 64; ++i) {
    // Each version is replaced by the next, with created_at rising from 2 to 65, which ends in a
    // chain of 65 grains joined by 64 links.
    core::Fact next = fact("x", "v", std::to_string(i), 1 + i);
    auto h = supersede(m.store(), chain.back(), next);
    ASSERT_TRUE(h.has_value());
    chain.push_back(*h);
  }
  // 63 links away: the live head; 64 links away: refused.
  EXPECT_EQ(*current_head(m.store(), chain[1]), chain[64]);
  auto too_far = current_head(m.store(), chain[0]);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().code(), "STO-E006");
  // The error names the address the walk started from, not the one where it gave up.
  EXPECT_THAT(too_far.error().to_string(), HasSubstr(chain[0].to_hex()));
}

}  // namespace
}  // namespace kelno::store
