// The crash tests' machinery: see crash_harness.hpp.
#include "run/crash_harness.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "store/governance/verify.hpp"
#include "store/store_test_util.hpp"
#include "store/telemetry.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/rebuild_links.hpp"

namespace kelno::run::crash_test {

using store::testing::CrashVfs;
using store::testing::contents;
using store::testing::differences;
using store::testing::kBlobFiles;
using store::testing::TempDir;
using testing::kDictionaryTables;
using testing::likes;

// Compares rendered rows table by table, by presence and not by count. `got` may hold a row that
// `before` or `after` has, and must hold each row of `before` unless `may_lose` is set. Each
// complaint starts with a space and ends with a semicolon, so callers can join several; an empty
// string means nothing is wrong.
std::string rows_from(const Contents& before, const Contents& after, const Contents& got,
                      const std::set<std::string>& tables, bool may_lose) {
  std::string out;
  for (const auto& t : tables) {
    std::set<std::string> allowed;
    for (const Contents* c : {&before, &after})
      if (auto it = c->find(t); it != c->end()) allowed.insert(it->second.begin(), it->second.end());
    if (auto it = got.find(t); it != got.end()) {
      for (const auto& row : it->second)
        if (!allowed.contains(row)) out += " " + t + ": unexpected row " + row.substr(0, 160) + ";";
    }
    if (auto it = before.find(t); it != before.end() && !may_lose) {
      // A table absent from `got` counts as empty, so each of its earlier rows is reported lost.
      // The conditional makes a temporary vector, which the const reference keeps alive for the
      // loop.
      const auto& now = got.contains(t) ? got.at(t) : std::vector<std::string>{};
      // binary_search needs ascending rows, so this relies on the row lists of a Contents being
      // sorted.
      for (const auto& row : it->second)
        if (!std::binary_search(now.begin(), now.end(), row)) out += " " + t + ": lost row " + row.substr(0, 160) + ";";
    }
  }
  return out;
}

std::vector<std::function<core::Result<void>(store::Kelno&)>> later_writes() {
  return {
      [](store::Kelno& s) -> core::Result<void> {
        KELNO_TRY_VOID(store::add(s, likes("later", "a write after the verb")));
        return {};
      },
      [](store::Kelno& s) -> core::Result<void> {
        store::Telemetry* telemetry = s.telemetry();
        // A store without telemetry still answers this step with success, so the number of steps,
        // and with it the length of `done`, stays the same.
        if (telemetry == nullptr) return {};
        // The timestamp is a constant so that a clean run and a crashed one record the same event.
        telemetry->record(store::RecallEvent{.ns = "team", .query = "a later recall", .ts_ms = 1700000400000});
        return telemetry->flush();
      },
  };
}

store::ErasureAudit pinned(store::ErasureAudit audit) {
  // The closure takes ownership of `audit`, so the result can outlive the caller's argument. Only
  // `created_at` of the record is replaced.
  return [audit = std::move(audit)](std::uint64_t erased, const std::optional<store::HoldRecord>& overridden,
                                    std::span<const core::Hash> hashes) {
    core::Observation record = audit(erased, overridden, hashes);
    record.common().created_at = kAuditAt;
    return record;
  };
}

// With calls = 40 and spread = 8 the stride is 5, which gives 1, 2, 3, 5, 10, 15, 20, 25, 30, 35,
// 38, 39, 40. Zero calls give an empty list. Setting KELNO_IO_FAULT_ALL to exactly "1" selects
// every call.
std::vector<std::uint64_t> crash_points(std::uint64_t calls, bool every_call, std::uint64_t spread) {
  std::vector<std::uint64_t> out;
  const char* all = std::getenv("KELNO_IO_FAULT_ALL");
  const bool every = every_call || (all != nullptr && std::string(all) == "1");
  // A spread of 0 is caught before the division. The max keeps the stride at 1 or more: 13 calls
  // with a spread of 20 would divide to 0, and `n % stride` below would then be undefined.
  const std::uint64_t stride = every || calls <= 12 || spread == 0 ? 1 : std::max<std::uint64_t>(calls / spread, 1);
  for (std::uint64_t n = 1; n <= calls; ++n)
    if (every || n <= 3 || n + 3 > calls || n % stride == 0) out.push_back(n);
  return out;
}

core::Result<CrashMemory> open_memory(const WriteTemplate& t, const std::string& path) {
  KELNO_TRY(auto opened, t.open(path));
  CrashMemory m;
  // The raw pointer is taken before the move. Moving the handle does not move the store, so the
  // pointer stays good for as long as the facade owns it.
  m.store = opened.get();
  m.facade = cal::KelnoFacade::with_session(std::move(opened), "team", std::nullopt);
  return m;
}

// Preparation runs before `before` is read, so the reference state includes it, and before any
// caller starts counting or arming, so its I/O is no part of the numbered calls. An empty result
// means a failed open unless the verb reopens, when it is the normal answer.
CrashMemory start(const WriteTemplate& t, const CrashVerb& verb, const std::string& path, Reference* ref) {
  auto s = open_memory(t, path);
  EXPECT_TRUE(s) << verb.name << ": open: " << s.error().to_string();
  if (!s) return {};
  if (verb.prepare) verb.prepare(**s, path);
  if (verb.prepare_on_facade) verb.prepare_on_facade(s->facade);
  if (ref != nullptr) {
    ref->before = contents(**s);
    // A text index left short on purpose is no fault of the crash.
    auto report = store::verify(**s);
    // A verify that itself fails counts as an unsound index, and crash_once is then lenient about
    // text index notes after a failed verb.
    ref->before_text_index_sound = report && report->fts_notes.empty();
  }
  // Leaving here destroys `s`, and with it this function's hold on the memory, so that run_verb
  // can open the same path as the verb under test.
  if (verb.reopens) return {};
  return std::move(*s);
}

core::Result<void> run_verb(const WriteTemplate& t, const CrashVerb& verb, const std::string& path, CrashMemory& s) {
  if (verb.reopens) {
    // The opened memory is assigned to the caller's `s`, which the later writes then use. When the
    // open fails, `s` stays empty and must not be dereferenced.
    KELNO_TRY(s, open_memory(t, path));
    return {};
  }
  if (verb.on_facade) return verb.on_facade(s.facade, t);
  return verb.run(*s, t);
}

// An early return leaves `calls` at 0, which crash_everywhere stops on. On success `done` holds
// three states: after the verb, after the added fact and after the recall.
Reference clean_run(const WriteTemplate& t, const CrashVerb& verb) {
  Reference ref;
  TempDir dir;
  const std::string path = t.copy_into(dir);
  auto s = start(t, verb, path, &ref);
  if (!verb.reopens && !s) return ref;
  // Counting starts after the preparation, at the same point where crash_once arms the layer, so
  // call N means the same place in both runs. The count goes on through the later writes, so a
  // crash can land in them too.
  CrashVfs::instance().count_only();
  auto done = run_verb(t, verb, path, s);
  EXPECT_TRUE(done) << verb.name << ": " << done.error().to_string();
  if (!done) {
    CrashVfs::instance().settle(CrashKind::Drop);
    return ref;
  }
  ref.done.push_back(contents(*s));
  for (const auto& step : later_writes()) {
    auto later = step(*s);
    EXPECT_TRUE(later) << verb.name << ", the later write: " << later.error().to_string();
    ref.done.push_back(contents(*s));
  }
  ref.calls = CrashVfs::instance().calls();
  ref.worker_calls = CrashVfs::instance().elsewhere_calls();
  CrashVfs::instance().settle(CrashKind::Drop);
  // The final state is read again after settling and also replaces the last entry of `done`, so
  // `after` and `done.back()` agree.
  ref.after = contents(*s);
  ref.done.back() = ref.after;
  if (verb.reading) {
    ref.reading = verb.reading(s.facade);
    EXPECT_EQ(ref.reading.find("NOT verified"), std::string::npos) << verb.name << ": " << ref.reading;
  }
  return ref;
}

// Most tables must match `want` exactly. Dictionary tables and blob files are left out of that
// comparison and go through the looser rows_from instead, where leftovers of a failed write are
// accepted.
std::string partial_differences(const Contents& want, const Contents& allowed, const Contents& got,
                                const std::set<std::string>& derived, const Contents* derived_whole) {
  std::set<std::string> skip = kDictionaryTables;
  skip.insert(kBlobFiles);
  skip.insert(derived.begin(), derived.end());
  std::string wrong = differences(want, got, skip);
  // A verb of several transactions may have committed its first ones whole.
  const Contents* held_to = &want;
  // The whole state is tried only when `want` does not fit. If it matches, the complaint is
  // dropped; otherwise the shorter of the two complaints is kept as the nearer one.
  if (!wrong.empty() && derived_whole != nullptr) {
    const std::string from_whole = differences(*derived_whole, got, skip);
    if (from_whole.empty()) {
      wrong.clear();
      held_to = derived_whole;
    } else if (from_whole.size() < wrong.size()) {
      // Said against the nearer of the two.
      wrong = " (against the whole work)" + from_whole;
      // rows_from below must judge lost rows against the same state the message speaks of, so the
      // baseline moves along with it.
      held_to = derived_whole;
    }
  }
  return wrong + rows_from(*held_to, allowed, got, kDictionaryTables) +
         rows_from(*held_to, allowed, got, {kBlobFiles}, derived.contains(kBlobFiles));
}

// What is wrong with a finished verb's `reading`: empty when it reads as
// the clean run's did.
std::string read_differently(const CrashVerb& verb, const Reference& ref,
                             const std::shared_ptr<cal::KelnoFacade>& facade, const std::string& who) {
  if (!verb.reading) return {};
  const std::string got = verb.reading(facade);
  if (got == ref.reading) return {};
  return " " + who + " reads as '" + got + "', a clean run as '" + ref.reading + "';";
}

// Runs the verb and the later writes with a crash armed, settles the files, reopens the memory and
// picks the check that fits how many steps had reported success. The checks read the reopened
// memory, not the crashed handle.
std::string crash_once(const WriteTemplate& t, const CrashVerb& verb, const Reference& ref, std::uint64_t n,
                       CrashKind kind, const std::function<void(store::Kelno&)>& before_verb,
                       CrashTally* tally) {
  TempDir dir;
  const std::string path = t.copy_into(dir);
  // The verb's answer, then the later write's steps' until one fails.
  std::vector<core::Result<void>> answers;
  {
    auto s = start(t, verb, path);
    if (!verb.reopens && !s) return "open failed";
    if (before_verb) before_verb(*s);
    CrashVfs::instance().arm(n);
    answers.push_back(run_verb(t, verb, path, s));
    for (const auto& step : later_writes()) {
      // Stopping at the first failure means only the last answer can be an error, which the count
      // of successes below relies on. It also keeps `*s` from being used after a failed reopening
      // verb, when `s` is empty.
      if (!answers.back()) break;
      answers.push_back(step(*s));
    }
    for (const auto& r : answers)
      if (!r && r.error().code().empty()) return "an uncoded error: " + r.error().to_string();
    if (n == 0) CrashVfs::instance().crash_now();
    if (!CrashVfs::instance().crashed()) {
      CrashVfs::instance().settle(kind);
      return {};  // the verb made fewer calls this time: nothing to check
    }
    // The handle is abandoned here: its close reaches no file.
  }
  const bool crashed_elsewhere = CrashVfs::instance().crashed_elsewhere();
  // Settling comes before the reopen, so that the reopen sees the files as the crash left them.
  const std::size_t undone = CrashVfs::instance().settle(kind);
  // How many of the verb and the later steps returned success.
  const std::size_t succeeded = answers.back() ? answers.size() : answers.size() - 1;
  const std::string failure = answers.back() ? std::string() : answers.back().error().to_string();
  const bool done = succeeded > 0;
  if (tally != nullptr) {
    ++tally->crashes;
    tally->elsewhere += crashed_elsewhere ? 1 : 0;
    // Only a failure of the verb itself counts here; a crash that hit a later write does not.
    tally->failed += done ? 0 : 1;
    tally->undone += undone;
  }
  auto reopened = open_memory(t, path);
  if (!reopened) return "reopen after the crash: " + reopened.error().to_string();
  const Contents got = contents(**reopened);
  std::string wrong;
  // Read before any retry: a verb that returned success is done.
  const std::string misread = done ? read_differently(verb, ref, reopened->facade, "returned success but") : "";
  if (verb.finished_state && done) {
    wrong = verb.finished_state(reopened->facade);
    if (!wrong.empty()) wrong = "returned success but left:" + wrong;
  } else if (succeeded == ref.done.size()) {
    // No step failed, so there are no leftovers to excuse and each table is compared strictly.
    wrong = differences(ref.after, got);
    if (!wrong.empty()) wrong = "returned success but lost work:" + wrong;
  } else if (done) {
    wrong = partial_differences(ref.done[succeeded - 1], ref.after, got);
    if (!wrong.empty()) wrong = "returned success (step " + std::to_string(succeeded) + " of the later write failed: " +
                                failure + ") but lost work or kept some of the failed step's:" + wrong;
  } else if (verb.reopens) {
    // The reopen ran the open's work again.
    wrong = partial_differences(ref.done.front(), ref.done.front(), got);
    if (!wrong.empty()) wrong = "an open that failed (" + failure + ") and was run again:" + wrong;
  } else if (verb.retried) {
    if (verb.crashed_state) {
      if (std::string seen = verb.crashed_state(**reopened); !seen.empty())
        return "failed (" + failure + ") and left " + seen;
    }
    // An explicit `retry` wins, then the facade verb, then the store verb. No crash is armed any
    // more, so an error here is a real failure of the retry.
    auto again = verb.retry ? verb.retry(reopened->facade, t)
                 : verb.on_facade ? verb.on_facade(reopened->facade, t)
                                  : verb.run(**reopened, t);
    if (!again) return "failed (" + failure + "), and its retry failed: " + again.error().to_string();
    // The contents are read afresh, because `got` dates from before the retry.
    wrong = verb.finished_state ? verb.finished_state(reopened->facade)
                                : partial_differences(ref.done.front(), ref.after, contents(**reopened));
    if (!wrong.empty()) wrong = "failed (" + failure + "), and its retry did not finish it:" + wrong;
    wrong += read_differently(verb, ref, reopened->facade, "its retry");
  } else {
    // A verb that can fail after a commit may leave either the earlier state or its whole work.
    // Any other failed verb must leave the earlier state, apart from dictionary and blob
    // leftovers.
    const bool may_have_committed = !verb.derived_later.empty() || verb.work_after_commit;
    wrong = partial_differences(ref.before, ref.done.front(), got, verb.derived_later,
                                may_have_committed ? &ref.done.front() : nullptr);
    if (!wrong.empty()) wrong = "failed (" + failure + ") but left work:" + wrong;
  }
  wrong += misread;
  auto report = store::verify(**reopened);
  if (!report) return wrong + " verify: " + report.error().to_string();
  if (!report->sound()) wrong += " unsound: " + report->failure_text();
  // Notes are excused only when the verb failed, was not an open, and started from an index that
  // already had notes.
  if (!report->fts_notes.empty() && (done || verb.reopens || ref.before_text_index_sound))
    wrong += " text index: " + report->fts_notes.front();
  // The memory must still take a write after recovery. This comes last because it changes the
  // store the checks above read.
  auto next = store::add(**reopened, likes("after", "the crash"));
  if (!next) wrong += " no write after the crash: " + next.error().to_string();
  return wrong;
}

void crash_everywhere(const WriteTemplate& t, const CrashVerb& verb) {
  if (const char* only = std::getenv("KELNO_CRASH_ONLY"); only != nullptr && std::string(only) != verb.name) return;
  CrashTally tally;
  const Reference ref = clean_run(t, verb);
  ASSERT_GT(ref.calls, 0u) << verb.name << " made no I/O call";
  ASSERT_FALSE(differences(ref.before, ref.after).empty()) << verb.name << " changed nothing";
  std::vector<std::uint64_t> points = crash_points(ref.calls, verb.every_call, verb.spread);
  if (verb.calls_on_workers) {
    // Worker calls may repeat sampled ones, and unique drops only neighbours, so the list is
    // sorted first: 1, 2, 3, 10 with 3, 7 becomes 1, 2, 3, 7, 10.
    points.insert(points.end(), ref.worker_calls.begin(), ref.worker_calls.end());
    std::ranges::sort(points);
    points.erase(std::unique(points.begin(), points.end()), points.end());
  }
  // Point 0, the crash after the return, is added after the sorting and so runs last.
  points.push_back(0);
  for (std::uint64_t n : points) {
    for (CrashKind kind : {CrashKind::Drop, CrashKind::Tear}) {
      const std::string wrong = crash_once(t, verb, ref, n, kind, {}, &tally);
      EXPECT_EQ(wrong, "") << verb.name << (t.sealed() ? " (sealed)" : " (plain)") << ", crash at "
                           << (n == 0 ? std::string("the return") : "call " + std::to_string(n)) << " of "
                           << ref.calls << (kind == CrashKind::Tear ? ", last write torn" : "");
      // HasFailure covers the whole current test, so an expectation that failed earlier, in
      // clean_run for instance, also ends the loop after the first crash.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Crashes before the last sync of the verb fail it, and throw writes away.
  EXPECT_GT(tally.failed, 0u) << verb.name;
  EXPECT_GT(tally.undone, 0u) << verb.name;
  if (verb.calls_on_workers) {
    EXPECT_GT(tally.elsewhere, 0u) << verb.name << ": no crash landed on a worker's call";
  }
  // `%llu` takes unsigned long long, which std::uint64_t need not be on each platform, hence the
  // casts.
  std::printf("%s: %llu calls, %llu crashes (%llu on another thread), %llu failed the verb, %llu writes taken back\n",
              verb.name, static_cast<unsigned long long>(ref.calls), static_cast<unsigned long long>(tally.crashes),
              static_cast<unsigned long long>(tally.elsewhere), static_cast<unsigned long long>(tally.failed),
              static_cast<unsigned long long>(tally.undone));
}

void CrashEnvironment::SetUp() {
  (void)CrashVfs::instance();
  ::setenv("KELNO_LOOP_NOW_MS", "1700000500000", 1);
  // As the module does: a read-write open heals its indexes with them.
  store::install_write_path_rebuilders();
}

// The variable belongs to the process, so it is removed here to keep the pinned clock from
// reaching other tests.
void CrashEnvironment::TearDown() { ::unsetenv("KELNO_LOOP_NOW_MS"); }

}  // namespace kelno::run::crash_test
