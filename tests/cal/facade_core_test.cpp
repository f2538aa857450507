/*
 * Exercises the facade as the gate in front of the store: which principal is acting, what that
 * principal may do, and how access to the one store handle is serialised. Rights come from grant
 * facts kept in the same store. They are resolved when a principal is bound, and a thread session
 * can cover that binding for its own thread, so tests write grants first and bind afterwards.
 * Setup writes go past the principal's rights, so a test can add grains while a restricted
 * principal is bound.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_dir.hpp"

#include <atomic>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

#include "cal/facade/kelno_facade.hpp"
#include "cal/facade/locked_store.hpp"
#include "core/grain/fact.hpp"
#include "store/authz/authz_grants.hpp"
#include "store/db.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"
#include "store/write/engine_write.hpp"

namespace kelno::cal {
namespace {

using core::AuthzSet;
using core::Grant;
using core::Verb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using TempDir = testing_support::MemoryDir;

// Incremented before each use, so every grain dated from it gets a later creation time than the
// one before. The value depends on which tests ran earlier in the process, so no expected result
// may rest on it.
std::int64_t g_clock = 1700000000000;

core::Hash store_grain(const KelnoFacade& facade, const core::AddableDyn& grain) {
  // Written as GRANT writes it, whoever the facade is bound to.
  auto hash = facade.with_store([&](store::Kelno& s) {
    // A scope object: it has to be a named local that lives until add returns, as an unnamed
    // temporary would be gone before the write.
    const store::EngineWrite engine;
    return store::add(s, grain);
  });
  EXPECT_TRUE(hash.has_value()) << hash.error().to_string();
  // After a failed add the EXPECT above has reported the error, and value() then throws, which
  // ends the test instead of passing on a meaningless hash.
  return std::move(hash).value();
}

// `object` is the grant text itself: verbs separated by commas, ON, then the namespaces, as in
// "read,write ON team". Storing it changes nothing for a principal that is already bound.
core::Hash store_grant(const KelnoFacade& facade, const std::string& principal, const std::string& object) {
  return store_grain(facade, store::grant_fact(principal, object, "user:local", std::nullopt, ++g_clock));
}

// Subject and relation are fixed, so facts differ by namespace, object and creation time. An empty
// `ns` leaves the grain without a namespace, which is not the same as storing "shared", though it
// is read under that name.
core::Fact fact_in(std::optional<std::string> ns, std::string object = "tea") {
  core::Fact f("alice", "likes", std::move(object));
  f.common().created_at = ++g_clock;
  f.common().namespace_ = std::move(ns);
  return f;
}

// Gives success a text too, so a check that passes when a refusal was expected fails with a
// readable comparison instead of reading an error that is not there.
std::string error_text(const core::Result<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST(FacadeCoreTest, FreshFacadeIsUnrestrictedLocalUser) {
  TempDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", "alice");
  EXPECT_EQ(facade->session_principal(), "user:local");
  EXPECT_EQ(facade->authz(), AuthzSet::unrestricted_local());
  // Full rights must not depend on the shape of the namespace, so the empty name and the star are
  // tried with each verb as well.
  for (Verb verb : core::all_verbs()) {
    for (std::string_view ns : {"shared", "", "*", "org.team", "agent:authz"}) {
      EXPECT_TRUE(facade->check_verb(verb, ns).has_value()) << core::verb_name(verb) << " " << ns;
    }
  }
  EXPECT_EQ(facade->default_namespace(), "team");
  EXPECT_EQ(facade->default_ns(), "team");
  EXPECT_EQ(facade->active_user(), "alice");
  EXPECT_FALSE(facade->is_read_only());
  EXPECT_EQ(facade->decider(), nullptr);
  EXPECT_TRUE(facade->describe_grain_types().empty());
  EXPECT_TRUE(facade->describe_fields(std::nullopt).empty());
  const CalStoreFacade& trait = *facade;
  // any_cast compares exact types and throws on a mismatch, so this fails if the any holds a base
  // pointer or a non-const one.
  EXPECT_EQ(std::any_cast<const KelnoFacade*>(trait.as_any()), facade.get());

  // With neither a namespace nor a user given, both stay unset; no default is filled in.
  auto unset = KelnoFacade::with_session(dir.open("n.db"), std::nullopt, std::nullopt);
  EXPECT_EQ(unset->default_namespace(), std::nullopt);
  EXPECT_EQ(unset->active_user(), std::nullopt);
}

TEST(PrincipalTest, BindingResolvesCurrentGrantsOnce) {
  TempDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "shared", std::nullopt);
  // Binding a principal with no grants succeeds. It is a valid state in which each verb is
  // refused, not an error.
  ASSERT_TRUE(facade->bind_principal("agent:x").has_value());
  EXPECT_EQ(facade->session_principal(), "agent:x");
  EXPECT_FALSE(facade->authz().unrestricted);
  for (Verb verb : core::all_verbs()) EXPECT_FALSE(facade->check_verb(verb, "shared").has_value());
  EXPECT_EQ(error_text(facade->check_verb(Verb::Read, "shared")),
            "AUT-E001: authorization denied: principal agent:x lacks read on namespace \"shared\"");

  store_grant(*facade, "agent:x", "read,write ON team");
  store_grant(*facade, "agent:x", "read ON *");
  EXPECT_FALSE(facade->check_verb(Verb::Read, "team").has_value()) << "grants count only once bound again";

  ASSERT_TRUE(facade->bind_principal("agent:x").has_value());
  // ElementsAre checks order as well: the star grant, stored second, comes first. The grant text
  // has been split by now, so "read,write ON team" is two verbs and one namespace.
  EXPECT_THAT(facade->authz().grants, ElementsAre(Grant{{Verb::Read}, {"*"}}, Grant{{Verb::Read, Verb::Write}, {"team"}}));
  // A star covers any namespace, but a plain name covers only itself: write on "team" does not
  // reach "team.sub". Write does not imply supersede either.
  EXPECT_TRUE(facade->check_verb(Verb::Write, "team").has_value());
  EXPECT_TRUE(facade->check_verb(Verb::Read, "anything.at.all").has_value());
  EXPECT_EQ(error_text(facade->check_verb(Verb::Write, "team.sub")),
            "AUT-E001: authorization denied: principal agent:x lacks write on namespace \"team.sub\"");
  EXPECT_EQ(error_text(facade->check_verb(Verb::Supersede, "team")),
            "AUT-E001: authorization denied: principal agent:x lacks supersede on namespace \"team\"");

  // Resolving another principal does not bind it.
  auto other = facade->principal_session("agent:y");
  // The session carries the rights of agent:y, which are empty because no grant was stored for
  // that name, and it has no namespace of its own.
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->rights.principal, "agent:y");
  EXPECT_TRUE(other->rights.grants.empty());
  EXPECT_EQ(other->namespace_, std::nullopt);
  EXPECT_EQ(other->facade, facade.get());
  EXPECT_EQ(facade->session_principal(), "agent:x");

  // Only a bind that supplies one restores the unrestricted set.
  facade->bind(AuthzSet::unrestricted_local());
  EXPECT_EQ(facade->session_principal(), "user:local");
  EXPECT_TRUE(facade->check_verb(Verb::Admin, "*").has_value());
}

TEST(PrincipalTest, TooManyGrantFactsLeaveThePreviousBinding) {
  TempDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "shared", std::nullopt);
  std::vector<core::Fact> facts;
  // Runs from 0 to 256, which makes 257 grants, one above the limit of 256.
  for (int i = 0; i < 257; ++i) {
    facts.push_back(store::grant_fact("agent:many", "read ON n" + std::to_string(i), "user:local", std::nullopt,
                                      ++g_clock));
  }
  // Pointers are taken only once `facts` is complete; growing that vector could move its elements
  // and leave earlier pointers dangling.
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  ASSERT_TRUE(facade->with_store([&](store::Kelno& s) { return store::add_batch_inner(s, batch); }).has_value());

  store_grant(*facade, "agent:x", "read ON team");
  ASSERT_TRUE(facade->bind_principal("agent:x").has_value());
  auto refused = facade->bind_principal("agent:many");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("holds more than 256 grant grains"));
  // A refused bind changes nothing: the rights of agent:x are still in force, not an empty set and
  // not the first 256 grants of the other principal.
  EXPECT_EQ(facade->session_principal(), "agent:x");
  EXPECT_TRUE(facade->check_verb(Verb::Read, "team").has_value());

  // with_principal meets the same limit and fails outright instead of handing back a facade that
  // holds only part of the grants.
  EXPECT_FALSE(KelnoFacade::with_principal(facade, "agent:many").has_value());
  auto bound = KelnoFacade::with_principal(facade, "agent:x");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ((*bound)->session_principal(), "agent:x");
}

TEST(PrincipalTest, WritesIntoAMountAreRefusedBeforeRights) {
  TempDir dir;
  dir.open("archive.db").reset();  // create it, then release the writer
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "shared", std::nullopt);
  facade->mount("archive", dir.open("archive.db", /*read_only=*/true));
  ASSERT_TRUE(facade->has_mount("archive"));

  const std::string refusal =
      "STO-E004: refusing write on a read-only memory: namespace \"{ns}\" is served by the read-only mount "
      "\"archive\" \u2014 a mount is never written through; write to the mounted memory's own handle";
  // The placeholder is four characters long, the length passed to replace. Working on a copy keeps
  // `refusal` usable for the next namespace.
  auto refused_for = [&](std::string ns) {
    std::string text = refusal;
    text.replace(text.find("{ns}"), 4, ns);
    return text;
  };
  EXPECT_EQ(error_text(facade->check_verb(Verb::Write, "archive.notes")), refused_for("archive.notes"));
  EXPECT_EQ(error_text(facade->check_verb(Verb::Erase, "archive")), refused_for("archive"));
  EXPECT_TRUE(facade->check_verb(Verb::Read, "archive.notes").has_value());
  // The mount covers its own name and the names below it after a dot. "archived" merely starts
  // with the same letters and "x.archive" has the name in a later part, so both stay writable.
  EXPECT_TRUE(facade->check_verb(Verb::Write, "archived").has_value());
  EXPECT_TRUE(facade->check_verb(Verb::Write, "x.archive").has_value());

  // The mount step comes first; a read reaches the rights check.
  store_grant(*facade, "agent:x", "write ON archive.notes");
  // The grant makes the order visible: agent:x holds write on this very namespace, so the refusal
  // that follows can only come from the mount step. The read passes that step and then fails for
  // lack of a read grant.
  ASSERT_TRUE(facade->bind_principal("agent:x").has_value());
  EXPECT_EQ(error_text(facade->check_verb(Verb::Write, "archive.notes")), refused_for("archive.notes"));
  EXPECT_EQ(error_text(facade->check_verb(Verb::Read, "archive.notes")),
            "AUT-E001: authorization denied: principal agent:x lacks read on namespace \"archive.notes\"");
}

TEST(PrincipalTest, ThreadSessionsShadowTheBindingOnTheirThreadOnly) {
  TempDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  auto other = KelnoFacade::with_session(dir.open("o.db"), "elsewhere", std::nullopt);
  // Built by hand and not stored as a grant, so the rights seen below can only come from the
  // thread session.
  const AuthzSet responder{"agent:r", {Grant{{Verb::Read}, {"team"}}}, false};
  {
    ThreadSession outer(*facade, responder, "runs");
    // rights(), session_principal() and default_ns() answer for the current thread, session
    // included, while authz() and default_namespace() keep reporting the facade's own binding.
    EXPECT_EQ(facade->rights(), responder);
    EXPECT_EQ(facade->session_principal(), "agent:r");
    EXPECT_EQ(facade->authz(), AuthzSet::unrestricted_local());
    EXPECT_EQ(facade->default_ns(), "runs");
    EXPECT_EQ(facade->default_namespace(), "team");
    EXPECT_EQ(error_text(facade->check_verb(Verb::Write, "team")),
              "AUT-E001: authorization denied: principal agent:r lacks write on namespace \"team\"");
    // Another facade and another thread see their own state.
    EXPECT_EQ(other->session_principal(), "user:local");
    EXPECT_EQ(other->default_ns(), "elsewhere");
    // Joined at once, so the other thread runs while `outer` is alive and the references it
    // captured stay valid.
    std::thread([&] {
      EXPECT_EQ(facade->session_principal(), "user:local");
      EXPECT_EQ(facade->default_ns(), "team");
    }).join();
    {
      // The newest entry wins; one without a namespace ends the walk.
      ThreadSession inner(*facade, AuthzSet{"agent:i", {}, false}, std::nullopt);
      EXPECT_EQ(facade->session_principal(), "agent:i");
      // This is "team" and not "runs": the inner session does not borrow the namespace of the one
      // it covers but falls back to the facade's own.
      EXPECT_EQ(facade->default_ns(), "team");
    }
    // The inner block has ended, so the outer session is in force again; sessions unwind with the
    // scopes that hold them.
    EXPECT_EQ(facade->session_principal(), "agent:r");
  }
  EXPECT_EQ(facade->session_principal(), "user:local");
  EXPECT_EQ(facade->default_ns(), "team");
}

TEST(FacadeCoreTest, PointReadsCheckReadOnTheGrainsNamespace) {
  TempDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  const core::Hash in_team = store_grain(*facade, fact_in("team"));
  const core::Hash in_org = store_grain(*facade, fact_in("org"));
  const core::Hash no_ns = store_grain(*facade, fact_in(std::nullopt, "water"));
  const core::Hash missing = core::Hash::from_hex(std::string(64, 'a')).value();

  // Unrestricted: everything readable; exists answers from the grain table.
  ASSERT_TRUE(facade->get(in_org).has_value());
  EXPECT_EQ(facade->get(in_org)->value().hash, in_org);
  EXPECT_EQ(facade->exists(in_org), true);
  EXPECT_EQ(facade->exists(missing), false);
  // Three facts and no grants so far. A grant is a grain too and would be counted.
  EXPECT_EQ(facade->count({}), 3U);
  auto not_found = facade->get(missing);
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().to_string(), "MEM-E001: grain not found: " + missing.to_hex());

  store_grant(*facade, "agent:x", "read ON team,shared");
  ASSERT_TRUE(facade->bind_principal("agent:x").has_value());
  EXPECT_TRUE(facade->get(in_team).has_value());
  EXPECT_TRUE(facade->get(no_ns).has_value()) << "a grain without a namespace is read as \"shared\"";
  auto refused = facade->get(in_org);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "AUT-E001: authorization denied: principal agent:x lacks read on namespace \"org\"");
  EXPECT_EQ(facade->exists(in_team), true);
  // Without a grain there is no namespace to check, so a missing hash gives plain false. A grain
  // that exists in an unreadable namespace gives a refusal instead, which callers must not take
  // for absence.
  EXPECT_EQ(facade->exists(missing), false);
  auto exists_refused = facade->exists(in_org);
  ASSERT_FALSE(exists_refused.has_value());
  EXPECT_EQ(exists_refused.error().code(), "AUT-E001");

  auto count_refused = facade->count({});
  ASSERT_FALSE(count_refused.has_value());
  // Counting spans all namespaces, so it asks for read on the star, and grants on "team" and
  // "shared" do not add up to that. The payload is the message without the code in front.
  EXPECT_EQ(count_refused.error().payload(), "principal agent:x lacks read on namespace \"*\"");

  // History is asked for by name and not by hash, so the check uses the namespace passed in.
  auto history_refused = facade->get_history("org", "alice", "likes");
  ASSERT_FALSE(history_refused.has_value());
  EXPECT_EQ(history_refused.error().code(), "AUT-E001");
}

TEST(FacadeCoreTest, CountCoversSupersededVersionsForAReadOnStarGrant) {
  TempDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  const core::Hash old = store_grain(*facade, fact_in("team"));
  core::Fact next = fact_in("team", "coffee");
  auto superseding = facade->with_store([&](store::Kelno& s) { return store::supersede(s, old, next); });
  ASSERT_TRUE(superseding.has_value()) << superseding.error().to_string();
  store_grant(*facade, "agent:x", "read ON *");
  ASSERT_TRUE(facade->bind_principal("agent:x").has_value());
  // Three grains: the old version, the one that replaced it, and the grant itself.
  EXPECT_EQ(facade->count({}), 3U);
  EXPECT_EQ(facade->exists(old), true) << "superseded versions exist";
}

TEST(FacadeCoreTest, WithStoreSerialisesConcurrentCallers) {
  TempDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  constexpr int kRounds = 200;
  // Each thread counts under a key of its own; what the two share is the store and the overlap
  // counters.
  auto worker = [&](int id) {
    for (int i = 0; i < kRounds; ++i) {
      auto r = facade->with_store([&](store::Kelno& s) -> core::Result<void> {
        // fetch_add returns the value before the increment, so anything but 0 means another thread
        // was already inside the action.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        const std::string key = "t" + std::to_string(id);
        KELNO_TRY(auto old, s.meta_get(key));
        const int n = old ? std::stoi(*old) : 0;
        // Gives the other thread a chance to run between the read and the write, which makes an
        // overlap more likely to show if the calls were not serialised.
        std::this_thread::yield();
        KELNO_TRY_VOID(s.meta_put(key, std::to_string(n + 1)));
        inside.fetch_sub(1);
        return {};
      });
      // ASSERT returns from the lambda only: a failure ends this worker's loop while the other
      // thread carries on.
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
  };
  std::thread a(worker, 1);
  std::thread b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  for (const char* key : {"t1", "t2"}) {
    auto value = facade->with_store([&](store::Kelno& s) { return s.meta_get(key); });
    ASSERT_TRUE(value.has_value());
    // An absent key counts as 0 and each round writes n + 1, so 200 rounds end at exactly 200. A
    // lower number would mean that a write was lost.
    EXPECT_EQ(*value, std::to_string(kRounds));
  }
  // A plain value comes back wrapped in a Result.
  auto plain = facade->with_store([](store::Kelno& s) { return s.read_only(); });
  static_assert(std::is_same_v<decltype(plain), core::Result<bool>>);
  EXPECT_EQ(plain, false);
}

// An exception out of an action under the store mutex leaves no poisoned
// handle: what it began is rolled back and the handle answers the next call.
TEST(FacadeCoreTest, AnExceptionUnderTheStoreMutexIsRolledBackAndTheHandleAnswers) {
  TempDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  store_grain(*facade, fact_in("team"));
  // The throw leaves a transaction open with one write in it. Without a rollback the "half" row
  // would still be readable below, and the next write would meet an open transaction.
  auto exhausted = facade->with_store([](store::Kelno& s) -> core::Result<int> {
    EXPECT_TRUE(s.db().begin().has_value());
    EXPECT_TRUE(s.meta_put("half", "done").has_value());
    throw std::bad_alloc();
  });
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().code(), "STO-E001");
  EXPECT_THAT(exhausted.error().to_string(), HasSubstr("out of memory"));
  // An exception that is not about memory gets a different code, SYS-E001, and keeps its text in
  // the error.
  auto thrown = facade->with_store([](store::Kelno&) -> core::Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().code(), "SYS-E001");
  EXPECT_THAT(thrown.error().to_string(), HasSubstr("boom"));

  EXPECT_EQ(facade->with_store([](store::Kelno& s) { return s.meta_get("half"); }).value(), std::nullopt);
  // Only the fact stored at the start is there; the rollback took back the failed action and
  // nothing earlier.
  EXPECT_EQ(facade->count({}).value(), 1u);
  store_grain(*facade, fact_in("team", "coffee"));
  EXPECT_EQ(facade->count({}).value(), 2u);
}

// The database engine running out of memory ends an action with an error,
// not an exception, and may leave the same half-done work behind: it is
// rolled back the same way and answered with the same coded refusal.
TEST(FacadeCoreTest, TheEngineRunningOutOfMemoryIsHandledAsAnAllocationFailure) {
  TempDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  store_grain(*facade, fact_in("team"));
  // No exception is thrown here: the action returns an error with its transaction still open, so
  // cleaning up only after a throw would miss it.
  auto failed = facade->with_store([](store::Kelno& s) -> core::Result<int> {
    EXPECT_TRUE(s.db().begin().has_value());
    EXPECT_TRUE(s.meta_put("half", "done").has_value());
    return std::unexpected(store::engine_out_of_memory());
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), store_exhausted_error());

  EXPECT_EQ(facade->with_store([](store::Kelno& s) { return s.meta_get("half"); }).value(), std::nullopt);
  // Proves that the handle can write again, which needs the abandoned transaction to be closed.
  store_grain(*facade, fact_in("team", "coffee"));
  EXPECT_EQ(facade->count({}).value(), 2u);
}

TEST(FacadeCoreTest, EpochThroughTheFacadeMovesWithGrantWrites) {
  TempDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  // Zero is the value of a store without grants, and an ordinary fact leaves it there.
  EXPECT_EQ(facade->authz_epoch(), 0);
  store_grain(*facade, fact_in("team"));
  EXPECT_EQ(facade->authz_epoch(), 0);
  store_grant(*facade, "agent:x", "read ON team");
  auto first = facade->authz_epoch();
  // Needed before the comparisons below, which would otherwise set one failed call against
  // another.
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(*first, 0);
  ASSERT_TRUE(facade->bind_principal("agent:x").has_value());
  EXPECT_EQ(facade->authz_epoch(), first) << "binding reads only";
  store_grant(*facade, "agent:y", "read ON team");
  // Only a change is checked, not the size or direction of the step, so nothing here fixes the
  // actual numbers.
  EXPECT_NE(facade->authz_epoch(), first);
}

TEST(FacadeCoreTest, RememberStoresAnEventObservedByThePrincipal) {
  TempDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  store_grant(*facade, "agent:w", "write ON team");
  // The get further down checks read on the grain's namespace, so write alone would not be enough.
  // Two separate grants for one principal count together.
  store_grant(*facade, "agent:w", "read ON team");
  ASSERT_TRUE(facade->bind_principal("agent:w").has_value());
  // No namespace is passed: the write is checked against the session's "team", the name that
  // appears in the refusal at the end.
  auto r = facade->cal_remember("pat likes tea", "s1", "user", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto grain = facade->get(*r);
  // Two layers to check: the call can fail, or it can succeed without a grain.
  ASSERT_TRUE(grain.has_value() && grain->has_value());
  // None of the arguments names the observer; it comes from the bound principal.
  EXPECT_EQ((*grain)->get_str("observer"), "agent:w") << (*grain)->to_json_text();
  EXPECT_EQ((*grain)->get_str("session_id"), "s1") << (*grain)->to_json_text();

  ASSERT_TRUE(facade->bind_principal("agent:none").has_value());
  auto refused = facade->cal_remember("x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "AUT-E001: authorization denied: principal agent:none lacks write on namespace \"team\"");
}

}  // namespace
}  // namespace kelno::cal
