#pragma once
// The machinery of the crash tests, shared by every layer that crashes its
// verbs: a verb run once cleanly under the counting crash layer (its
// reference), then again with the layer crashing at its N-th I/O call, the
// memory reopened from what its files hold and compared, row for row, with
// the reference. See tests/run/io_crash_test.cpp for what is checked and
// why; the crash layer itself is tests/store/crash_vfs.hpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/result.hpp"
#include "run/write_template.hpp"
#include "store/crash_vfs.hpp"
#include "store/kelno.hpp"
#include "store/table_contents.hpp"
#include "store/write/erasure_report.hpp"

namespace kelno::run::crash_test {

using store::testing::Contents;
using store::testing::CrashKind;
using testing::WriteTemplate;

// A verb of the layers above, run as the module runs it: on the facade that
// owns the memory.
using FacadeRun =
    std::function<core::Result<void>(const std::shared_ptr<cal::KelnoFacade>&, const WriteTemplate&)>;

struct CrashVerb {
  const char* name;
  std::function<core::Result<void>(store::Kelno&, const WriteTemplate&)> run = {};
  // Tables a later transaction of the verb derives from rows an earlier one
  // committed: a verb that fails between the two leaves the earlier rows
  // whole and these short (until their rebuild), and says so.
  std::set<std::string> derived_later = {};
  // Crashed at every call even in CI's sample.
  bool every_call = false;
  // Done to the copied memory before the verb, outside the crash: what the
  // verb starts from.
  std::function<void(store::Kelno&, const std::string& path)> prepare = {};
  // The verb is a read-write open of the prepared memory (`run` is not
  // called); a crashed one is run again by the reopen that follows the crash.
  bool reopens = false;
  // A verb of several transactions that a retry finishes: one that failed
  // is run again on the reopened memory, which must then hold what a clean
  // run leaves.
  bool retried = false;
  // What is wrong with the state a crash that failed the verb left, as a
  // reader sees it before any retry (empty when nothing is).
  std::function<std::string(store::Kelno&)> crashed_state = {};
  // A verb of the layers above (`run` is then not called), and what it
  // starts from, made after `prepare`.
  FacadeRun on_facade = {};
  std::function<void(const std::shared_ptr<cal::KelnoFacade>&)> prepare_on_facade = {};
  // The call that finishes a `retried` verb a crash failed, when it is not
  // the same call (a trigger's next pass, once the crashed one's lease has
  // run out).
  FacadeRun retry = {};
  // What is wrong with what the verb left, as a reader sees it (empty when
  // nothing is), once it returned success or its retry did: for a verb
  // whose rows no clean run can foretell (a time the store stamps from the
  // system clock) or whose retry records work of its own (its instant, its
  // journal). Checked instead of comparing with a clean run's rows.
  std::function<std::string(const std::shared_ptr<cal::KelnoFacade>&)> finished_state = {};
  // What a reader makes of the state the verb left, beyond its rows (each
  // run it touched: its outcome, and whether run_verify vouches for its
  // journal). Once the verb returned success, or its retry did, it must
  // read as a clean run's does, and a clean run's must hold no "NOT
  // verified".
  std::function<std::string(const std::shared_ptr<cal::KelnoFacade>&)> reading = {};
  // The verb makes I/O calls on threads of its own (a run's tool workers):
  // it is crashed at each of them too (as the clean run numbered them), and
  // some of its crashes must land on one.
  bool calls_on_workers = false;
  // How many calls CI's sample spreads its crashes over, besides the first
  // and last few: more for a verb of many calls whose steps that matter lie
  // few calls apart.
  std::uint64_t spread = 8;
  // The verb commits, then does work outside its transaction (an erasure's
  // blob files and telemetry rows) that a crash may cut short, failing it:
  // a failed run leaves nothing of its work or, once the memory is
  // reopened, all of it, that work finished too.
  bool work_after_commit = false;
};

// The memory a crash verb runs on: the facade that owns it, unbound as a
// module handle starts (the unrestricted rights of "user:local", namespace
// "team"), and the store itself for the store's own verbs.
struct CrashMemory {
  std::shared_ptr<cal::KelnoFacade> facade;
  store::Kelno* store = nullptr;
  explicit operator bool() const { return store != nullptr; }
  store::Kelno& operator*() const { return *store; }
};

core::Result<CrashMemory> open_memory(const WriteTemplate& t, const std::string& path);

// Rows of a dictionary table may come from the write's own dictionary
// commit, and a blob file from a write that failed after it landed (whole:
// a blob is named by its bytes): each must be one the memory held before or
// a clean run leaves. Rows held before stay, unless `may_lose` says not.
std::string rows_from(const Contents& before, const Contents& after, const Contents& got,
                      const std::set<std::string>& tables, bool may_lose = false);

// The later write every verb is followed by, in its steps (each a write of
// its own): a fact, then a recall noted in the telemetry file.
std::vector<std::function<core::Result<void>(store::Kelno&)>> later_writes();

// The tier-2 record the module writes with an erasure, its time pinned so
// that a clean run and a crashed one write the same record (the module's
// own stamps the wall clock, which no test pins).
inline constexpr std::int64_t kAuditAt = 1700000450000;
store::ErasureAudit pinned(store::ErasureAudit audit);

// The N to crash at for a verb that makes `calls` calls: every one, or a
// sample spread over about `spread` of them that always holds the first and
// last few.
std::vector<std::uint64_t> crash_points(std::uint64_t calls, bool every_call, std::uint64_t spread = 8);

// What the crashes of one test did, so that a run shows they bit.
struct CrashTally {
  std::uint64_t crashes = 0;
  std::uint64_t failed = 0;     // the verb reported an error
  std::uint64_t undone = 0;     // writes taken back (or torn) by the crashes
  std::uint64_t elsewhere = 0;  // crashes at a call of another thread than the test's
};

struct Reference {
  Contents before;
  // After the verb, then after each step of the later write.
  std::vector<Contents> done;
  Contents after;  // the last of them
  bool before_text_index_sound = true;
  std::uint64_t calls = 0;
  std::string reading;  // the verb's `reading` of `after`
  // The calls of the clean run made on another thread than the test's.
  std::vector<std::uint64_t> worker_calls;
};

// The copied memory opened and prepared for the verb; for a verb that is an
// open, closed again (empty) once `before` is read.
CrashMemory start(const WriteTemplate& t, const CrashVerb& verb, const std::string& path,
                                    Reference* ref = nullptr);

// The verb on the prepared memory (opening it, for a verb that is an open).
core::Result<void> run_verb(const WriteTemplate& t, const CrashVerb& verb, const std::string& path,
                            CrashMemory& s);

// The verb and the later write run once without a crash, their calls counted.
Reference clean_run(const WriteTemplate& t, const CrashVerb& verb);

// What is wrong when `got` should be `want`, but for rows of the dictionary
// tables (and of `derived`) that a write asked for and that are allowed to
// stay whatever became of it: each must be one `want` or `allowed` holds.
// With `derived_whole`, `got` may be that instead of `want` (a verb that committed
// before it failed), and is then held to it.
std::string partial_differences(const Contents& want, const Contents& allowed, const Contents& got,
                                const std::set<std::string>& derived = {}, const Contents* derived_whole = nullptr);

// What is wrong after a crash at call `n` (0: just after the verb and the
// later write returned), empty when nothing is. `before_verb` runs on the
// handle first (a test that breaks the file layer on purpose).
std::string crash_once(const WriteTemplate& t, const CrashVerb& verb, const Reference& ref, std::uint64_t n,
                       CrashKind kind, const std::function<void(store::Kelno&)>& before_verb = {},
                       CrashTally* tally = nullptr);

// The verb crashed at each of its sampled calls and at its return, each
// crash dropped and torn, its calls and crashes printed; the first wrong
// state fails the test and ends the verb's crashes. KELNO_CRASH_ONLY names
// the one verb to crash (the others return at once).
void crash_everywhere(const WriteTemplate& t, const CrashVerb& verb);

class CrashEnvironment : public ::testing::Test {
 protected:
  // Installed before any memory is opened, so the sealed and guard layers
  // sit over it; the clock pinned, so a clean run and a crashed one write
  // the same values.
  void SetUp() override;
  void TearDown() override;
};

}  // namespace kelno::run::crash_test
