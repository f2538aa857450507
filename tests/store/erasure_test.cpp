/*
 * Tests erasure and its guards against a temporary memory: the audit chain, legal holds and
 * retention floors, sweeps by age, the choice of a subject's names, and the erasure of a subject
 * or a single grain. The tests call the store's functions directly, then check the returned report
 * and, with SQL, the rows left behind; an oplog row with op = 3 is a tombstone. The memory's plan
 * steers the hard cases, failing a chosen statement or running code just before a statement or a
 * transaction begins. The clock is pinned through an environment variable, which the whole process
 * shares.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sqlite3.h>

#include "core/record/grain_reader.hpp"
#include "store/governance/append_audit.hpp"
#include "core/authz/audit_observation.hpp"
#include "core/authz/subject_fingerprint.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/age_sweep.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/forget_subject.hpp"
#include "store/write/identity_selection.hpp"
#include "store/write/legal_hold.hpp"
#include "store/write/supersede.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;
using testing::fact;
using ::testing::ElementsAre;

// In milliseconds, the unit of the pinned clock and the cutoffs: 1000 * kDay is 86,400,000,000.
constexpr std::int64_t kDay = 86400000;

// Pins the store clock for one test.
class PinnedClock {
 public:
  // The last argument, 1, replaces a value that is already set.
  explicit PinnedClock(std::int64_t ms) { setenv("KELNO_LOOP_NOW_MS", std::to_string(ms).c_str(), 1); }
  // Unsets the variable instead of restoring an earlier value, so two pinned clocks must not
  // overlap: the end of one would unpin the other.
  ~PinnedClock() { unsetenv("KELNO_LOOP_NOW_MS"); }
  // A copy would unset the variable when it died, while the original was still in use.
  PinnedClock(const PinnedClock&) = delete;
  PinnedClock& operator=(const PinnedClock&) = delete;
};

// The ASSERT returns from this helper alone; the calling test records the failure and goes on.
void put_meta(TempMemory& m, const std::string& key, const std::string& value) {
  ASSERT_TRUE(m.store().meta_put(key, value).has_value());
}

// Returns a copy of the context, so that the result does not depend on the local grain. A grain
// without a context gives a null json, on which contains() is false.
nlohmann::json context_of(TempMemory& m, const core::Hash& hash) {
  auto grain = get_stored(m.store(), hash);
  EXPECT_TRUE(grain.has_value());
  const nlohmann::json* context = grain->find("context");
  return context != nullptr ? *context : nlohmann::json();
}

// Actor, target and time are fixed, so stored records with the same verb and count differ only
// through what append_audit adds to them.
core::Observation erasure_record(std::string_view verb, std::uint64_t erased = 0) {
  return core::audit_observation("svc:cleaner", verb, "hash:x", std::nullopt, erased, 1700000000000);
}

TEST(AuditObservationTest, BuildsTheTier2Record) {
  core::Observation r = core::audit_observation("alice", "erase", "subject:ab ns:team", std::nullopt, 3, 42);
  EXPECT_EQ(r.observer_type, "human");
  EXPECT_EQ(r.common().namespace_, "agent:authz");
  EXPECT_EQ(r.common().confidence, 0.0);
  // The whole object is compared, so an added key fails the test as a missing one does. The reason
  // given as nullopt is stored as an empty string, not left out.
  EXPECT_EQ(*r.common().context,
            (nlohmann::json{{"audit", "tier2"}, {"because", ""}, {"grains_erased", 3}, {"subject_ref", "sha256-64/hex"},
                            {"target", "subject:ab ns:team"}, {"verb", "erase"}}));
  // An agent's prefix must stand at the very start, in lower case and with its colon. Every other
  // actor here counts as human, the empty one included.
  for (auto [actor, kind] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"agent:planner", "agent"}, {"bot:x", "agent"}, {"job:nightly", "agent"}, {"svc:api", "agent"},
           {"engine:loop", "agent"}, {"alice", "human"}, {"agent", "human"}, {"Agent:x", "human"}, {"", "human"},
           {"user:agent:x", "human"}}) {
    EXPECT_EQ(core::observer_kind(actor), kind) << actor;
  }
  // frame_id lives in memory only: two records that differ there share one address.
  core::Observation again = core::audit_observation("alice", "erase", "subject:ab ns:team", std::nullopt, 3, 42);
  EXPECT_NE(r.frame_id, again.frame_id);
  EXPECT_EQ(r.serialize_dyn()->hash, again.serialize_dyn()->hash);
  // Sixteen hex digits are 64 bits, which is the form that subject_ref names in the record above.
  EXPECT_EQ(core::subject_fingerprint(""), "e3b0c44298fc1c14");
}

TEST(AuditChainTest, EachRecordNamesItsPredecessor) {
  TempMemory m;
  auto first = append_audit(m.store(), erasure_record("delete"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  nlohmann::json c1 = context_of(m, *first);
  // The first record is marked as the root and has no link backwards, neither in its context nor
  // in derived_from.
  EXPECT_EQ(c1["seq"], 1);
  EXPECT_EQ(c1["chain_root"], true);
  EXPECT_FALSE(c1.contains("previous_audit"));
  EXPECT_FALSE(get_stored(m.store(), *first)->find("derived_from"));
  // The head is the newest record's number and hash, joined by a colon. The next append takes both
  // its own number and its predecessor from it.
  EXPECT_EQ(*m.store().meta_get(kAuditHeadKey), "1:" + first->to_hex());

  auto second = append_audit(m.store(), erasure_record("delete"));
  ASSERT_TRUE(second.has_value());
  nlohmann::json c2 = context_of(m, *second);
  EXPECT_EQ(c2["seq"], 2);
  // The link is kept twice, in the context and in derived_from, and both must name the same hash.
  EXPECT_EQ(c2["previous_audit"], first->to_hex());
  EXPECT_FALSE(c2.contains("chain_root"));
  EXPECT_EQ(*get_stored(m.store(), *second)->get_str("derived_from"), first->to_hex());
  EXPECT_EQ(*m.store().meta_get(kAuditHeadKey), "2:" + second->to_hex());

  // A record whose context is no object still moves the head.
  core::Observation odd = erasure_record("delete");
  // An array has no keys to take seq or previous_audit, so the context is stored as it came. The
  // number is still used up: the head goes from 2 to 3.
  odd.common().context = nlohmann::json::array();
  auto third = append_audit(m.store(), std::move(odd));
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(context_of(m, *third).is_array());
  EXPECT_EQ(*m.store().meta_get(kAuditHeadKey), "3:" + third->to_hex());
}

TEST(AuditChainTest, HeadValues) {
  struct Case {
    // The stored head, split at its first colon into a number and the predecessor's hash.
    std::string head;
    std::optional<std::uint64_t> seq;  // none: refused
    std::string previous;
  };
  // In "1:a:b" the first colon ends the number, so the next slot is 2 and the predecessor "a:b".
  // The predecessor need not be hex ("zz" passes), but the number must be whole digits, with at
  // most a plus sign before them. The last case is 2 to the power 64, one more than a uint64
  // holds, and is refused rather than wrapped.
  const std::vector<Case> cases = {
      {"+7:abc", 8, "abc"},
      {"5:zz", 6, "zz"},
      {"1:a:b", 2, "a:b"},
      {"nocolon", std::nullopt, ""},
      {":abc", std::nullopt, ""},
      {"+:abc", std::nullopt, ""},
      {"-1:abc", std::nullopt, ""},
      {"1x:abc", std::nullopt, ""},
      {"18446744073709551616:abc", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto slot = next_audit_slot(c.head);
    if (c.seq) {
      ASSERT_TRUE(slot.has_value()) << c.head;
      EXPECT_EQ(slot->first, *c.seq) << c.head;
      EXPECT_EQ(slot->second, c.previous) << c.head;
    } else {
      ASSERT_FALSE(slot.has_value()) << c.head;
      EXPECT_EQ(slot.error().to_string(), "VAL-E001: validation error: unreadable audit chain head \"" + c.head + "\"");
    }
  }
  // The same refusal through append_audit: an unreadable head stops the append and no grain is
  // stored, so a damaged chain is not silently started afresh.
  TempMemory m;
  put_meta(m, std::string(kAuditHeadKey), "x");
  EXPECT_FALSE(append_audit(m.store(), erasure_record("delete")).has_value());
  EXPECT_EQ(m.count("grains"), 0);
}

TEST(LegalHoldTest, ChecksReadTheRowsLeniently) {
  // Floors are measured back from now, so the exact boundaries below need a clock that stands
  // still.
  PinnedClock clock(1000 * kDay);
  TempMemory m;
  // The rows run from complete to empty to wrongly typed. The checks must still honour a hold
  // whose fields are missing.
  put_meta(m, "hold:team", R"({"because":"lit","placed_by":"ops","at_ms":1})");
  put_meta(m, "hold:empty", "{}");
  put_meta(m, "hold:float", R"({"at_ms":1.5e12,"placed_by":"p"})");
  put_meta(m, "retention_floor:a", R"({"min_days":30,"because":"p"})");
  put_meta(m, "retention_floor:s", R"({"min_days":"30"})");

  auto holds = hold_records(m.store());
  ASSERT_TRUE(holds.has_value());
  ASSERT_EQ(holds->size(), 3U);
  // The records come back in order of namespace: empty, float, team. The middle one's at_ms was
  // written as 1.5e12, a floating-point number, and reads as 0.
  EXPECT_EQ((*holds)[0].ns, "empty");
  EXPECT_EQ((*holds)[1].at_ms, 0);
  EXPECT_EQ((*holds)[2].at_ms, 1);

  // Gives "ok" or the full error text. A nullopt namespace stands for a sweep of the whole memory.
  auto refusal = [&](const std::optional<std::string>& ns, std::int64_t cutoff) -> std::string {
    auto r = check_age_destruction_allowed(m.store(), ns, cutoff);
    return r ? "ok" : r.error().to_string();
  };
  const std::int64_t now = 1000 * kDay;
  // The cutoff of 0 is older than any floor would ask for, so the refusal comes from the hold
  // alone.
  EXPECT_EQ(refusal("team", 0),
            "STO-E009: namespace 'team' is under a legal hold placed by ops (lit) \u2014 age-based destruction "
            "refuses until the hold is released");
  // A global sweep is stopped by a hold on any namespace, and the message names the first in
  // order. That row is {}, so the places for who and why are blank.
  EXPECT_EQ(refusal(std::nullopt, 0),
            "STO-E009: a global sweep is refused while any legal hold is live (namespace 'empty', placed by : ) "
            "\u2014 scope the sweep to unheld namespaces");
  // Namespaces are matched by exact case: the hold on "team" does not cover "Team", which has no
  // floor either.
  EXPECT_EQ(refusal("Team", now), "ok");
  // The floor is inclusive: 86,400,000,000 less 30 days (2,592,000,000) is 83,808,000,000, and a
  // cutoff there is allowed. One millisecond later it is refused.
  EXPECT_EQ(refusal("a", now - 30 * kDay), "ok");
  EXPECT_EQ(refusal("a", now - 30 * kDay + 1),
            "VAL-E001: validation error: cutoff is younger than the 30-day retention floor on 'a' (p) \u2014 "
            "destruction refused");
  // A floor that is not a number is 0 days: only a cutoff past now is refused.
  EXPECT_EQ(refusal("s", now), "ok");
  EXPECT_NE(refusal("s", now + 1), "ok");

  // Without an override the guard refuses even for a hold that says nothing of who placed it or
  // why: the row's presence is what counts.
  auto guarded = guard_hold(m.store().db(), "empty", std::nullopt);
  ASSERT_FALSE(guarded.has_value());
  EXPECT_EQ(guarded.error().to_string(),
            "STO-E009: namespace 'empty' is under a legal hold placed by  () \u2014 destruction refuses until the "
            "hold is released, or is overridden explicitly");
  auto with_override = HoldOverride::make(" ops ", "court");
  ASSERT_TRUE(with_override.has_value());
  // The blank check does not trim what is kept: the authority stays as it was given, spaces
  // included.
  EXPECT_EQ(with_override->authority, " ops ");
  const std::optional<HoldOverride> given = *with_override;
  // With an override the guard hands back the hold it set aside. "ops" without spaces comes from
  // the row's placed_by, not from the override's authority.
  EXPECT_EQ((*guard_hold(m.store().db(), "team", given))->placed_by, "ops");
  // An override where nothing is held is no error; it returns an empty optional.
  EXPECT_FALSE(guard_hold(m.store().db(), "free", given)->has_value());
  for (auto [authority, because] : {std::pair{" ", "x"}, std::pair{"ops", "\t"}}) {
    auto bad = HoldOverride::make(authority, because);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(),
              "VAL-E001: validation error: overriding a legal hold requires a non-empty authority and because");
  }

  // A row that is not JSON blocks every sweep, of any namespace.
  put_meta(m, "hold:zz", "{not json");
  // Only the start is compared, as the parser's own words follow it. This row has to come last,
  // because it would turn each later sweep check into this error.
  EXPECT_THAT(refusal("other", 0), ::testing::StartsWith("VAL-E001: validation error: unreadable hold for 'zz': "));
}

TEST(AgeSweepTest, CapTypeAndCutoff) {
  TempMemory m;
  // Three grains at time 100 and one at 200, so that the cap, the order and the cutoff can be told
  // apart below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(add(m.store(), fact("s" + std::to_string(i), "r", "o", 100)).has_value());
  ASSERT_TRUE(add(m.store(), fact("edge", "r", "o", 200)).has_value());
  put_meta(m, "hold:held", "{}");
  // A cap of 0 runs no check at all.
  auto none = forget_older_than_capped(m.store(), std::string("held"), 1000, std::nullopt, 0);
  // This succeeds although the namespace is held; the last line of the test shows the same call
  // without a cap being refused.
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->grains_erased, 0U);

  auto two = forget_older_than_capped(m.store(), std::string("shared"), 1000, std::nullopt, 2);
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  EXPECT_EQ(two->grains_erased, 2U);
  // All four grains are older than 1000, yet both erased ones came from time 100: a capped sweep
  // takes the oldest first.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM grains WHERE created_at = 100"), 1);
  // Strictly older: the grain at the cutoff stays; other kinds stay too.
  auto events = forget_older_than_capped(m.store(), std::string("shared"), 200, core::GrainType::Event, std::nullopt);
  EXPECT_EQ(events->grains_erased, 0U);
  // The cutoff of 200 takes the last grain of time 100 and leaves "edge", created at exactly 200.
  auto rest = forget_older_than_capped(m.store(), std::string("shared"), 200, core::GrainType::Fact, std::nullopt);
  EXPECT_EQ(rest->grains_erased, 1U);
  EXPECT_EQ(m.count("grains"), 1);
  // One tombstone for each erased grain: two from the capped sweep, none from the Event sweep, one
  // from the Fact sweep.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM oplog WHERE op = 3"), 3);
  // A never-used namespace is an empty report after the checks.
  EXPECT_EQ(forget_older_than_capped(m.store(), std::string("nowhere"), 1000, std::nullopt, std::nullopt)->grains_erased,
            0U);
  // No grain was ever added under "held", and it is still refused: the hold is checked before an
  // unused namespace gives its empty report.
  EXPECT_FALSE(forget_older_than_capped(m.store(), std::string("held"), 1000, std::nullopt, std::nullopt).has_value());
}

TEST(IdentitySelectionTest, NamesEndAtANonAlphanumeric) {
  TempMemory m;
  // "#" and ":" end the name, so those two belong to pat. In "patricia" a letter follows, and
  // "Pat" differs in case, so neither may be selected.
  for (const char* s : {"pat", "pat#visit1", "pat:thread-2", "patricia", "Pat"}) {
    ASSERT_TRUE(add(m.store(), fact(s, "likes", "tea")).has_value());
  }
  // Here pat is the object, which must be found as well as the grains where he is the subject.
  ASSERT_TRUE(add(m.store(), fact("bob", "knows", "pat")).has_value());
  auto ns = m.store().term_lookup("shared");
  auto selection = select_identity(m.store(), **ns, "pat", false);
  ASSERT_TRUE(selection.has_value());
  EXPECT_THAT(selection->identity_names, ElementsAre("pat", "pat#visit1", "pat:thread-2"));
  EXPECT_EQ(selection->seqs.size(), 4U);  // three as subject, one as object
  auto unknown = select_identity(m.store(), **ns, "zed", false);
  // The name asked for is listed even when no grain has it, so an empty seqs, not an empty list of
  // names, means that nothing was found.
  EXPECT_THAT(unknown->identity_names, ElementsAre("zed"));
  EXPECT_TRUE(unknown->seqs.empty());
}

TEST(ForgetSubjectTest, ErasesHistoryTermsAndScrubsTheDictionary) {
  TempMemory m;
  auto v1 = add(m.store(), fact("pat", "city", "Oslo"));
  ASSERT_TRUE(v1.has_value());
  core::Fact newer = fact("pat", "city", "Bergen", 1700000000001);
  // The superseded Oslo version stays in the store as history, and the erasure has to reach it
  // too.
  ASSERT_TRUE(supersede(m.store(), *v1, newer).has_value());
  ASSERT_TRUE(add(m.store(), fact("patricia", "city", "Oslo")).has_value());
  ASSERT_TRUE(add(m.store(), fact("pat", "city", "Rome", 1700000000002)).has_value());

  auto erased = forget_subject_inner(m.store(), "shared", "pat", false, std::nullopt);
  ASSERT_TRUE(erased.has_value()) << erased.error().to_string();
  // The three are the superseded Oslo fact, Bergen that replaced it, and Rome.
  EXPECT_EQ(erased->first.grains_erased, 3U);
  EXPECT_EQ(erased->first.erased_hashes.size(), 3U);
  // Consecutive tombstones, one per version.
  EXPECT_EQ(m.scalar("SELECT MAX(op_seq) - MIN(op_seq) FROM oplog WHERE op = 3"), 2);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term = 'pat'"), 0);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term = 'patricia'"), 1);
  // Bergen was named by pat's fact alone, so its term goes with it: the dictionary is scrubbed of
  // values as well as of the subject's name.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term = 'Bergen'"), 0);
  // Oslo is still used by patricia's fact.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term = 'Oslo'"), 1);
  EXPECT_EQ(m.count("grains"), 1);

  // A second erasure finds no name left.
  auto again = forget_subject_inner(m.store(), "shared", "pat", false, std::nullopt);
  EXPECT_EQ(again->first.grains_erased, 0U);
  EXPECT_EQ(again->first.terms_removed, 0U);

  // A subject of nothing but blanks counts as empty, and a pattern is refused rather than
  // expanded.
  for (auto [ns, subject, message] : std::initializer_list<std::tuple<std::string_view, std::string_view, std::string_view>>{
           {"shared", " \t", "VAL-E001: validation error: forget_subject needs a non-empty subject"},
           {"org.*", "pat", "VAL-E001: validation error: forget_subject takes an exact namespace, not a pattern"}}) {
    auto r = forget_subject_inner(m.store(), ns, subject, false, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().to_string(), ::testing::StartsWith(std::string(message)));
  }
}

// An erasure and its audit record are one transaction: a failure at any
// statement leaves both or neither.
TEST(ForgetSubjectTest, TheRecordCommitsWithTheErasure) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), fact("pat", "city", "Oslo")).has_value());
  ASSERT_TRUE(add(m.store(), fact("pat", "job", "nurse")).has_value());
  ASSERT_TRUE(add(m.store(), fact("kim", "city", "Oslo")).has_value());
  // The erasure calls this with its own count, so the record can state how many grains went. The
  // target holds the subject's fingerprint and not the name, which the erasure is taking out of
  // the store.
  const ErasureAudit audit = [](std::uint64_t erased, const std::optional<HoldRecord>&, std::span<const core::Hash>) {
    return core::audit_observation("svc:dpo", "erase", "subject:" + core::subject_fingerprint("pat") + " ns:shared", "gdpr",
                             erased, 1700000000000);
  };
  int faults = 0;
  // Each round fails one statement further on. A failed round must leave the memory as it was,
  // which is why the same one serves for the next try. The first n past the erasure's last
  // statement lets it succeed and ends the loop.
  for (std::uint64_t n = 1;; ++n) {
    m.plan().arm_statement(n);
    auto r = forget_subject_inner(m.store(), "shared", "pat", false, std::nullopt, &audit);
    // Disarmed before the checks, so that their own queries cannot meet the fault.
    m.plan().disarm();
    const std::int64_t pats = m.scalar("SELECT COUNT(*) FROM grains g JOIN terms t ON t.id = g.s WHERE t.term = 'pat'");
    const std::int64_t records = m.scalar("SELECT COUNT(*) FROM grains g JOIN terms t ON t.id = g.ns "
                                          "WHERE t.term = 'agent:authz'");
    auto head = m.store().meta_get(kAuditHeadKey);
    if (r.has_value()) {
      EXPECT_EQ(pats, 0);
      EXPECT_EQ(records, 1);
      ASSERT_TRUE(head->has_value());
      // The number is still 1 after all the failed rounds: none of them used up a place in the
      // chain.
      EXPECT_TRUE((*head)->starts_with("1:"));
      break;
    }
    ++faults;
    EXPECT_EQ(pats, 2) << "fault at statement " << n;
    EXPECT_EQ(records, 0) << "fault at statement " << n;
    EXPECT_FALSE(head->has_value()) << "fault at statement " << n;
    // Ends the loop should the erasure never succeed.
    ASSERT_LT(n, 300U);
  }
  // Without this the test would pass if no fault were ever raised and the first round simply
  // succeeded.
  EXPECT_GT(faults, 10);
  EXPECT_EQ(m.count("grains"), 2);  // kim's fact and the record
}

TEST(ForgetGrainTest, SharedBlobsAndAuditRecords) {
  TempMemory m;
  // Sixty-four hex digits, as long as a SHA-256 digest. The blob's file lies in a folder named by
  // the first two and is itself named by the other 62.
  const std::string digest(64, 'a');
  put_meta(m, "unused", "x");
  // The file is put in place by hand under a made-up digest, so this test covers the removal
  // without writing a blob through the store.
  std::filesystem::create_directories(*m.store().blobs_dir() + "/aa");
  const std::string file = *m.store().blobs_dir() + "/aa/" + digest.substr(2);
  { std::ofstream(file) << "blob"; }
  // The subject differs with each call and the attachment does not, which gives two grains that
  // share one blob.
  auto with_blob = [&](std::string s) {
    core::Fact f = fact(std::move(s), "has", "file");
    f.common().content_refs.push_back(core::ContentRef{.uri = "cas://sha256:" + digest});
    return add(m.store(), f);
  };
  auto a = with_blob("a");
  auto b = with_blob("b");
  ASSERT_TRUE(a && b);
  // The file outlives the first erasure because b still names it; the second takes the last
  // reference and the file with it.
  ASSERT_TRUE(forget(m.store(), *a).has_value());
  EXPECT_TRUE(std::filesystem::exists(file));
  ASSERT_TRUE(forget(m.store(), *b).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));

  auto chained = append_audit(m.store(), erasure_record("delete"));
  // A chained record cannot be erased as a single grain: its successor would name a hash that is
  // no longer stored.
  auto refused = forget(m.store(), *chained);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("is a chained Tier-2 audit record"));
  // Not stored: MEM-E001 and no tombstone.
  const auto tombstones = m.scalar("SELECT COUNT(*) FROM oplog WHERE op = 3");
  EXPECT_EQ(forget(m.store(), *a).error().kind(), core::ErrorKind::NotFound);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM oplog WHERE op = 3"), tombstones);
}

// Another writer's statement on the memory file, committed at once.
void run_outside(const std::string& path, const std::string& sql) {
  // A connection of its own, opened and closed for the one statement, so it shares no transaction
  // with the store under test.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  // SQLite allocates the message and the caller must free it. On success it is null, which
  // sqlite3_free accepts.
  sqlite3_free(error);
  sqlite3_close(db);
}

// An override sets aside the hold its erasure's transaction reads: one
// placed by another writer after the erasure's first look and before its
// locks is named in the record (and handed back), one released meanwhile
// is not.
TEST(HoldOverrideTest, TheRecordNamesTheHoldReadUnderTheErasuresLocks) {
  constexpr std::string_view kPlace =
      R"(INSERT INTO meta(k, v) VALUES ('hold:shared', '{"because":"lit","placed_by":"legal","at_ms":1}'))";
  constexpr std::string_view kRelease = "DELETE FROM meta WHERE k = 'hold:shared'";
  struct Case {
    const char* verb;
    bool held_first;  // a hold stands when the erasure first looks
  };
  // Both ways to erase are run with the hold placed in between and with it released in between.
  for (const Case& c : {Case{"forget", false}, Case{"forget", true}, Case{"forget_subject", false},
                        Case{"forget_subject", true}}) {
    SCOPED_TRACE(std::string(c.verb) + (c.held_first ? ", hold released meanwhile" : ", hold placed meanwhile"));
    TempMemory m;
    auto pat = add(m.store(), fact("pat", "city", "Oslo"));
    ASSERT_TRUE(pat.has_value());
    if (c.held_first) run_outside(m.path(), std::string(kPlace));
    bool looked = false, changed = false;
    // Notes the erasure's first look at the holds by the start of its SQL. If that text changes,
    // the hook no longer fires and the check of `changed` below fails, so the test cannot pass
    // without its race.
    m.plan().before_statement = [&](std::string_view sql) {
      if (sql.starts_with("SELECT k, v FROM meta WHERE k = ")) looked = true;
    };
    // Runs at the first begin after that look, while the erasure holds no write lock that would
    // block the other connection. The flag is set before the outside write, so the change is made
    // once, however many transactions follow.
    m.plan().before_begin = [&] {
      if (!looked || changed) return;
      changed = true;
      run_outside(m.path(), std::string(c.held_first ? kRelease : kPlace));
    };
    std::vector<std::optional<HoldRecord>> named;
    const ErasureAudit audit = [&](std::uint64_t erased, const std::optional<HoldRecord>& overridden,
                                   std::span<const core::Hash>) {
      named.push_back(overridden);
      return erasure_record(c.verb, erased);
    };
    const auto override_ = HoldOverride::make("dpo", "court order");
    ASSERT_TRUE(override_.has_value());
    std::optional<HoldRecord> returned;
    if (std::string_view(c.verb) == "forget") {
      // This call returns the overridden hold itself; forget_subject_inner returns it as the
      // second half of a pair, beside the report.
      auto r = forget_maybe_overriding(m.store(), *pat, *override_, &audit);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      returned = *r;
    } else {
      auto r = forget_subject_inner(m.store(), "shared", "pat", false, *override_, &audit);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      returned = r->second;
    }
    // The hooks refer to locals that are destroyed before the memory is, so they are cleared
    // before it can run another statement.
    m.plan().before_statement = nullptr;
    m.plan().before_begin = nullptr;
    ASSERT_TRUE(changed);
    // The record is built exactly once, from the hold read inside the transaction and not from the
    // first look as well.
    ASSERT_EQ(named.size(), 1U);
    EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM grains g JOIN terms t ON t.id = g.s WHERE t.term = 'pat'"), 0);
    auto who = [](const std::optional<HoldRecord>& hold) {
      return hold ? hold->ns + " by " + hold->placed_by + " (" + hold->because + ")" : std::string("none");
    };
    // With the hold released meanwhile, the first look saw one and the record must still say none.
    // With it placed meanwhile, the row's placed_by and because give "shared by legal (lit)".
    const std::string expected = c.held_first ? "none" : "shared by legal (lit)";
    EXPECT_EQ(who(named[0]), expected);
    EXPECT_EQ(who(returned), expected);
  }
}

}  // namespace
}  // namespace kelno::store
