// A crash at every I/O call of the CAL statements that write, run as the
// module's `cal` runs them: the handle's executor (tier 1, destructive
// statements allowed, the loop's governance wired) on the facade that owns
// the memory, bound to a principal that holds the statement's grants, with
// the audit records the facade writes beside its erasures. One entry per
// write path of the facade: ADD, ADD WORKFLOW, SUPERSEDE, MERGE, REMEMBER,
// FORGET of an address and of a subject, PURGE, GRANT, REVOKE, the saved
// queries and templates defined and dropped, and APPLY of a recommendation
// someone approved. (APPROVE, REJECT, ROLLBACK and RUN LOOP run the loop's
// own review verbs and pass, crashed in io_crash_upper_test.cpp; ACCUMULATE
// and REVERT write nothing.)
//
// The machinery is the crash suite's (tests/run/crash_harness.hpp). A
// statement the store stamps with the system clock, or whose retry records
// work of its own, is held to what it must leave rather than to a clean
// run's rows. An audited erasure is held to all of it with its record or
// none of either: one that failed after its commit (its answer says its
// clean-up is not done) is done, one that failed before it is run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cal/exec/executor.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/grain_type.hpp"
#include "store/db.hpp"
#include "store/recall/grain_lookup.hpp"
#include "loop/engine/engine.hpp"
#include "loop/engine/lifecycle.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "loop_adapter/loop_governance.hpp"
#include "loop_adapter/loop_surface.hpp"
#include "loop_adapter/review.hpp"
#include "run/crash_harness.hpp"
#include "store/authz/authz_grants.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::crash_cal_test {
namespace {

using run::crash_test::crash_everywhere;
using run::crash_test::CrashEnvironment;
using run::crash_test::CrashVerb;
using run::testing::WriteTemplate;
using Facade = std::shared_ptr<cal::KelnoFacade>;

// Who runs the statements: a writer holding the data verbs on "team", and
// an operator holding admin everywhere (rights, definitions, the loop).
constexpr std::string_view kWriter = "agent:writer";
constexpr std::string_view kOperator = "agent:operator";
// Whose grants REVOKE narrows: two grant facts sharing a verb.
constexpr std::string_view kReader = "agent:reader";

core::KelnoError failed(std::string text) { return core::KelnoError::validation(std::move(text)); }

template <class T>
core::Result<T> expect_ok(core::Result<T> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  return r;
}

// `text` run as the module's cal() runs it, as `principal`: a statement
// that answers "unsupported" (how a write statement reports a failed
// facade call) is a failure.
core::Result<void> cal_as(const Facade& facade, std::string_view principal, const std::string& text) {
  KELNO_TRY_VOID(facade->bind_principal(principal));
  cal::CalExecutorConfig config;
  config.max_limit = 1000;
  config.default_limit = 50;
  config.tier1_enabled = true;
  config.allow_destructive = true;
  cal::CalExecutor executor(config);
  executor.with_governance(std::make_shared<loop_adapter::LoopGovernance>(std::string(principal)));
  auto ran = executor.execute(text, *facade);
  if (!ran) return std::unexpected(failed(ran.error().to_string()));
  if (cal::payload_tag(ran->payload) == "unsupported") return std::unexpected(failed(cal::payload_json(ran->payload)));
  return {};
}

core::Fact team_fact(std::string subject, std::string relation, std::string object, std::int64_t at) {
  core::Fact fact(std::move(subject), std::move(relation), std::move(object));
  fact.common().namespace_ = "team";
  fact.common().created_at = at;
  return fact;
}

// What every statement starts from: the two principals' grants, a fact to
// supersede and forget, a person with two facts, an old observation-free
// fact for the age sweep, and two heads of one key for MERGE.
void memory_with_principals(const Facade& facade) {
  ASSERT_TRUE(expect_ok(facade->cal_grant(kWriter, {"read", "write", "supersede", "delete", "erase"}, {"team"},
                                          std::nullopt)));
  ASSERT_TRUE(expect_ok(facade->cal_grant(kOperator, {"admin"}, {"*"}, std::nullopt)));
  // What an applied proposal changes, it changes under the operator's rights.
  ASSERT_TRUE(expect_ok(facade->cal_grant(kOperator, {"read", "write", "supersede"}, {"team"}, std::nullopt)));
  ASSERT_TRUE(expect_ok(facade->cal_grant(kReader, {"read", "write"}, {"team"}, std::nullopt)));
  ASSERT_TRUE(expect_ok(facade->cal_grant(kReader, {"read"}, {"team"}, std::nullopt)));
  ASSERT_TRUE(facade->with_store([](store::Kelno& s) -> core::Result<void> {
    KELNO_TRY_VOID(store::add(s, team_fact("alice", "likes", "tea", 1700000000100)));
    KELNO_TRY_VOID(store::add(s, team_fact("pat", "lives_in", "Oslo", 1700000000200)));
    KELNO_TRY_VOID(store::add(s, team_fact("pat", "likes", "chess", 1700000000300)));
    KELNO_TRY_VOID(store::add(s, team_fact("archive", "holds", "an old note", 1000)));
    return {};
  }));
  // Two heads of ("pat", "city"), as a peer's concurrent writes leave
  // them: a fork for MERGE to settle.
  ASSERT_TRUE(expect_ok(facade->with_store([](store::Kelno& s) -> core::Result<void> {
    KELNO_TRY(core::Hash first, store::add(s, team_fact("pat", "city", "Bergen", 1700000000400)));
    KELNO_TRY_VOID(store::add(s, team_fact("pat", "city", "Oslo", 1700000000500)));
    KELNO_TRY_VOID(s.db().execute(
        "INSERT INTO heads(ns,s,p,seq,hash,created_at) SELECT ns, s, p, seq, hash, created_at FROM grains "
        "WHERE hash = ?1",
        {store::hash_param(first)}));
    return {};
  })));
}

core::Result<std::string> address_of(const core::Fact& fact) {
  KELNO_TRY(auto record, fact.serialize_dyn());
  return record.hash.to_hex();
}

// A statement that names the address of one of the prepared facts.
std::function<core::Result<std::string>(const Facade&)> naming(core::Fact fact, std::string head, std::string tail) {
  return [fact = std::move(fact), head = std::move(head), tail = std::move(tail)](const Facade&)
             -> core::Result<std::string> {
    KELNO_TRY(std::string address, address_of(fact));
    return head + address + tail;
  };
}

std::function<core::Result<std::string>(const Facade&)> plain(std::string text) {
  return [text = std::move(text)](const Facade&) -> core::Result<std::string> { return text; };
}

// For a statement whose grain the store stamps with the system clock (a
// clean run and a crashed one store it at different instants): it leaves
// `count` grains of `kind` in "team", each stored once.
std::function<std::string(const Facade&)> leaves(core::GrainType kind, std::int64_t count) {
  return [kind, count](const Facade& facade) -> std::string {
    auto rows = facade->with_store([&](store::Kelno& s) {
      return s.db().query("SELECT COUNT(*) FROM grains WHERE gtype = ?1",
                          {store::pi(static_cast<std::int64_t>(kind))});
    });
    if (!rows || rows->empty()) return " the grains cannot be counted";
    const std::int64_t stored = rows->front().integer(0).value_or(-1);
    if (stored != count) return " " + std::to_string(stored) + " grains of the kind, not " + std::to_string(count);
    return {};
  };
}

// The fork of ("pat", "city") settled by one merge: the key's history is
// the merge's one new version (its parents are named in its context), not
// the older "Bergen" the fork held.
std::string merged_once(const Facade& facade) {
  auto versions = facade->get_history("team", "pat", "city");
  if (!versions) return " the history cannot be read: " + versions.error().to_string();
  if (versions->size() != 1 || versions->front().object != "Bergen" || versions->front().superseded_by ||
      versions->front().created_at == 1700000000400)
    return " the fork not settled by one new version (" + std::to_string(versions->size()) + " versions)";
  return {};
}

// What an audited erasure left, whose tier-2 record the facade stamps with
// the system clock: none of `gone` erased and no record, or all of them
// erased with one record (the chain's first) stored in their transaction.
struct ErasureLeft {
  bool committed = false;
  std::string wrong;
};

ErasureLeft erasure_left(store::Kelno& s, const std::vector<core::Fact>& gone) {
  ErasureLeft out;
  auto head = s.db().query("SELECT v FROM meta WHERE k = 'audit_head:tier2'", {});
  if (!head) return {false, " the audit head cannot be read"};
  out.committed = !head->empty();
  for (const core::Fact& fact : gone) {
    auto address = fact.serialize_dyn();
    if (!address) return {false, " no address: " + address.error().to_string()};
    auto stored = store::get_stored(s, address->hash);
    const bool erased = !stored && stored.error().kind() == core::ErrorKind::NotFound;
    if (erased != out.committed) out.wrong += out.committed ? " a grain not erased;" : " erased without a record;";
  }
  if (!out.committed) return out;
  const std::optional<std::string_view> value = head->front().text(0);
  if (!value || !value->starts_with("1:")) return {true, out.wrong + " the audit chain's head is not its first record"};
  auto record = core::Hash::from_hex(value->substr(2));
  if (!record || !store::get_stored(s, *record)) out.wrong += " the audit record is not stored;";
  return out;
}

// An audited erasure's checks: after a crash, all or nothing of it with its
// record; one that failed after its commit (its answer says the clean-up
// is not done) is done, and one that failed before it is run again.
struct ErasureChecks {
  std::function<std::string(store::Kelno&)> crashed;
  std::function<core::Result<bool>(const Facade&)> committed;
  std::function<std::string(const Facade&)> finished;
};

ErasureChecks erasure_of(std::vector<core::Fact> gone) {
  auto left = [gone](const Facade& facade) {
    auto seen = facade->with_store([&](store::Kelno& s) { return erasure_left(s, gone); });
    return seen ? *seen : ErasureLeft{false, " the store cannot be reached"};
  };
  return {
      [gone](store::Kelno& s) { return erasure_left(s, gone).wrong; },
      [left](const Facade& facade) -> core::Result<bool> { return left(facade).committed; },
      [left](const Facade& facade) {
        const ErasureLeft seen = left(facade);
        return seen.committed ? seen.wrong : " nothing erased" + seen.wrong;
      },
  };
}

// For a definition, whose row carries the time it was written: the saved
// query (or template) `name` defined with `body` (a template's section),
// or gone when `body` is empty.
std::function<std::string(const Facade&)> defined(bool query, std::string name, std::string body) {
  return [query, name = std::move(name), body = std::move(body)](const Facade& facade) -> std::string {
    std::optional<std::string> now;
    if (query) {
      if (auto q = facade->get_query(name)) now = q->body;
    } else if (auto t = facade->get_template(name)) {
      now = t->source;
    }
    if (body.empty()) return now ? " " + name + " still defined" : std::string();
    // A template keeps its source in its sections' form.
    if (!now || now->find(body) == std::string::npos) return " " + name + " holds " + now.value_or("nothing");
    return {};
  };
}

// ---- APPLY ----

// Two facts saying one thing, which the duplicate sweep proposes to
// consolidate, and the pass that proposes it, approved by the memory's
// own user: what the operator's APPLY starts from.
void duplicate_approved(const Facade& facade) {
  memory_with_principals(facade);
  ASSERT_TRUE(facade->with_store([](store::Kelno& s) -> core::Result<void> {
    KELNO_TRY_VOID(store::add(s, team_fact("user", "prefers", "dark mode", 1700000000600)));
    KELNO_TRY_VOID(store::add(s, team_fact("user", "prefers", "dark mode", 1700000000700)));
    return {};
  }));
  loop_adapter::LoopRunArgs args;
  args.full_sweep = true;
  ASSERT_TRUE(loop_adapter::loop_run(*facade, "user:local", args));
  auto listed = loop_adapter::visible_recommendations(*facade, facade->rights(), loop::RecStatus::Pending);
  ASSERT_TRUE(listed && !listed->empty());
  const std::string hash = std::ranges::min_element(*listed, {}, &loop::Recommendation::hash)->hash;
  auto scopes = loop_adapter::parse_scopes(std::nullopt);
  ASSERT_TRUE(loop_adapter::review_verb(*facade, "user:local", hash, loop::ReviewDecision::Approve, "fine", *scopes));
}

core::Result<std::string> the_approved(const Facade& facade) {
  const loop_adapter::BorrowedSubstrate substrate(*facade, loop_adapter::LoopRecordRights::Coverage);
  auto listed = loop::Engine::recommendations(substrate, loop::RecStatus::Approved);
  if (!listed || listed->empty()) {
    // A finished apply leaves it applied: the retry's statement names it
    // all the same.
    listed = loop::Engine::recommendations(substrate, std::nullopt);
  }
  if (!listed || listed->empty()) return std::unexpected(failed("no recommendation"));
  return std::ranges::min_element(*listed, {}, &loop::Recommendation::hash)->hash;
}

// The approved recommendation applied: applied, its apply the latest audit
// record, its record naming the one version it made, and the duplicate
// superseded once.
std::string applied_once(const Facade& facade) {
  const loop_adapter::BorrowedSubstrate substrate(*facade, loop_adapter::LoopRecordRights::Coverage);
  auto state = loop::load_persisted(substrate);
  if (!state) return "the loop's state cannot be read: " + state.error().to_string();
  auto hash = the_approved(facade);
  if (!hash) return hash.error().to_string();
  std::string wrong;
  const auto status = state->status_index.find(*hash);
  if (status == state->status_index.end() || status->second != loop::RecStatus::Applied) wrong += " not applied;";
  const auto head = state->audit_heads.find(*hash);
  auto audit = head == state->audit_heads.end() ? loop::LoopResult<std::optional<loop::GrainRecord>>()
                                                : substrate.grain(head->second);
  if (!audit || !*audit || (*audit)->str_field("to_status") != "applied") wrong += " the apply not on record;";
  const auto record = state->applied.find(*hash);
  if (record == state->applied.end() || record->second.created_hashes.size() != 1 || record->second.running)
    wrong += " the apply's record does not name the one version it made;";
  auto versions = facade->get_history("team", "user", "prefers");
  if (!versions) return wrong + " the history cannot be read: " + versions.error().to_string();
  const auto superseded = std::ranges::count_if(*versions, [](const auto& v) { return v.superseded_by.has_value(); });
  if (versions->size() != 2 || superseded != 1)
    wrong += " " + std::to_string(versions->size()) + " versions of the fact, " + std::to_string(superseded) +
             " superseded;";
  return wrong;
}

// A definition made as a prepared memory's own: `statement`, its row then
// stamped at a fixed second (a definition is stamped with the system
// clock, which would give the crashed runs other rows to start from than
// the clean one).
std::function<void(const Facade&)> with_definition(std::string statement, std::string row) {
  return [statement = std::move(statement), row = std::move(row)](const Facade& facade) {
    memory_with_principals(facade);
    ASSERT_TRUE(expect_ok(cal_as(facade, kOperator, statement)));
    ASSERT_TRUE(expect_ok(facade->with_store([&](store::Kelno& s) {
      return s.db().execute("UPDATE meta SET v = json_set(v, '$.updated_at', 1700000000) WHERE k = ?1",
                            {store::pt(row)});
    })));
    facade->refresh_registries();
  };
}

// ---- the statements ----

struct Statement {
  const char* name;
  std::string_view principal;
  std::function<core::Result<std::string>(const Facade&)> text;
  bool retried = false;
  std::function<void(const Facade&)> prepare = memory_with_principals;
  std::function<std::string(const Facade&)> finished_state = {};
  // For an audited erasure, instead of the checks above.
  std::optional<ErasureChecks> erasure = std::nullopt;
};

CrashVerb as_verb(const Statement& statement) {
  CrashVerb verb{.name = statement.name};
  verb.retried = statement.retried;
  verb.on_facade = [statement](const Facade& facade, const WriteTemplate&) -> core::Result<void> {
    KELNO_TRY(std::string text, statement.text(facade));
    return cal_as(facade, statement.principal, text);
  };
  verb.prepare_on_facade = statement.prepare;
  verb.finished_state = statement.finished_state;
  if (const auto& erasure = statement.erasure) {
    verb.retried = true;
    verb.crashed_state = erasure->crashed;
    verb.retry = [statement, committed = erasure->committed](const Facade& facade,
                                                             const WriteTemplate& t) -> core::Result<void> {
      KELNO_TRY(bool done, committed(facade));
      if (done) return {};
      return as_verb(Statement{.name = statement.name, .principal = statement.principal, .text = statement.text})
          .on_facade(facade, t);
    };
    verb.finished_state = erasure->finished;
  }
  return verb;
}

std::vector<Statement> statements() {
  const core::Fact alice = team_fact("alice", "likes", "tea", 1700000000100);
  return {
      {.name = "CAL ADD", .principal = kWriter, .text = plain(R"(ADD fact SET subject = "bob" SET relation = "likes" SET object = "juice" SET namespace = "team" )"
             R"(SET created_at = 1700000000800 BECAUSE "he said so")")},
      {.name = "CAL ADD WORKFLOW", .principal = kWriter, .text = plain(R"(ADD WORKFLOW "ship" (build, lint) -> deploy BECAUSE "release")"),
       .finished_state = leaves(core::GrainType::Workflow, 1)},
      {.name = "CAL SUPERSEDE", .principal = kWriter, .text = naming(alice, "SUPERSEDE ", R"( WITH fact {"subject":"alice","relation":"likes","object":"coffee",)"
                                   R"("namespace":"team","created_at":1700000000900})")},
      {.name = "CAL MERGE", .principal = kWriter, .text = plain(R"(MERGE "pat" RELATION "city" TO "Bergen" BECAUSE "one head")"),
       .finished_state = merged_once},
      {.name = "CAL REMEMBER", .principal = kWriter, .text = plain(R"(REMEMBER "pat likes tea" WITH session("s1"))"),
       .finished_state = leaves(core::GrainType::Event, 1)},
      {.name = "CAL FORGET of an address", .principal = kWriter, .text = naming(alice, "FORGET sha256:", R"( BECAUSE "asked")"),
       .erasure = erasure_of({alice})},
      {.name = "CAL FORGET SUBJECT", .principal = kWriter, .text = plain(R"(FORGET SUBJECT "pat" BECAUSE "erasure request")"),
       .erasure = erasure_of({team_fact("pat", "lives_in", "Oslo", 1700000000200),
                                    team_fact("pat", "likes", "chess", 1700000000300)})},
      {.name = "CAL PURGE", .principal = kWriter, .text = plain(R"(PURGE OLDER THAN 7d TYPE fact LIMIT 5 BECAUSE "retention")"),
       .erasure = erasure_of({team_fact("archive", "holds", "an old note", 1000)})},
      {.name = "CAL GRANT", .principal = kOperator, .text = plain(R"(GRANT read, write ON "team" TO "agent:bot")")},
      {.name = "CAL REVOKE of two grant facts", .principal = kOperator, .text = plain(R"(REVOKE read ON "team" FROM "agent:reader")")},
      {.name = "CAL DEFINE QUERY", .principal = kOperator, .text = plain("DEFINE QUERY \"likes_of\" ($who, $limit = 10) DESCRIPTION \"what someone likes\" AS {\n"
             "  RECALL facts WHERE subject = $who LIMIT $limit\n}"),
       .finished_state = defined(true, "likes_of", "RECALL facts WHERE subject = $who LIMIT $limit")},
      {.name = "CAL DROP QUERY", .principal = kOperator, .text = plain(R"(DROP QUERY "likes_of")"), .prepare = with_definition(R"(DEFINE QUERY "likes_of" AS { RECALL facts LIMIT 1 })", "qry:likes_of"),
       .finished_state = defined(true, "likes_of", "")},
      {.name = "CAL DEFINE TEMPLATE", .principal = kOperator, .text = plain(R"(DEFINE TEMPLATE "short" AS "{{grain.subject}}: {{grain.object}}")"),
       .finished_state = defined(false, "short", "{{grain.subject}}: {{grain.object}}")},
      {.name = "CAL DROP TEMPLATE", .principal = kOperator, .text = plain(R"(DROP TEMPLATE "short")"), .prepare = with_definition(R"(DEFINE TEMPLATE "short" AS "{{grain.subject}}")", "tpl:short"),
       .finished_state = defined(false, "short", "")},
      {.name = "CAL APPLY of an approved recommendation", .principal = kOperator, .text = [](const Facade& facade) -> core::Result<std::string> {
         KELNO_TRY(std::string hash, the_approved(facade));
         return "APPLY sha256:" + hash + " BECAUSE \"merge them\"";
       },
       .retried = true, .prepare = duplicate_approved, .finished_state = applied_once},
  };
}

std::vector<CrashVerb> cal_verbs() {
  std::vector<CrashVerb> verbs;
  for (const Statement& statement : statements()) verbs.push_back(as_verb(statement));
  return verbs;
}

class IoCrashCalStatements : public CrashEnvironment, public ::testing::WithParamInterface<bool> {};

TEST_P(IoCrashCalStatements, CrashLosesNoCommittedWorkAndLeavesWhatARetryFinishes) {
  const WriteTemplate t(GetParam(), store::TelemetryMode::Full);
  for (const CrashVerb& verb : cal_verbs()) {
    crash_everywhere(t, verb);
    if (::testing::Test::HasFailure()) return;  // one verb's first crash says enough
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, IoCrashCalStatements, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Sealed" : "Plain"; });

}  // namespace
}  // namespace kelno::crash_cal_test
