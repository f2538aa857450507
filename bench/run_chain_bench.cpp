// Runs of many supersteps, past the 1,024 a run gets when its host sets no
// superstep budget: the host surface of the module takes no such budget,
// while the runner's own options do, so this bench drives the run through
// the runner itself. The run: a chain of N host tools, one superstep each,
// each adding its own member to the context (as a chain of memory reads
// does), ending in an approval ask the run parks on. For N = 500 and 5,000
// (KELNO_CHAIN_SIZES="500,5000" to change them): the drive, inspect, verify,
// shadow evaluation, the replay under its own plan as a candidate, the
// resume after the ask is answered, and the bytes the memory file grew by;
// then each figure of the larger sizes over the smallest, beside the growth
// of N (500 and 5,000 supersteps are 501 and 5,001 effects). The reads are
// the median of three calls each. Prints figures and ratios; asserts
// nothing (target: at most about linear growth, verify and shadow at most
// x11 for x10, inspect flat).
//
// The drive of the smallest size runs again on a memory kept in rollback-
// journal mode (as files from before the write-ahead log are), the
// baseline of the drive per superstep, much of which is the commits' syncs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/tool.hpp"
#include "core/grain/workflow.hpp"
#include "run/clock.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/runner/runner.hpp"
#include "run/shadow/shadow_ctx.hpp"
#include "store/embedded_db.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"

namespace {

namespace core = kelno::core;
namespace run = kelno::run;
namespace store = kelno::store;
using core::Json;

// Answers every tool with its own member of about a memory read's size.
class GrowingTools final : public run::executor::HostToolExecutor {
 public:
  run::executor::ExecResult execute(std::string_view tool_name, std::string_view, const Json&,
                                    std::string_view) const override {
    return run::executor::ExecResult::Ok{Json{{std::string(tool_name), std::string(160, 'x')}}};
  }
  bool code_allowed(std::string_view, std::string_view) const override { return false; }
  std::vector<run::broker::EgressRefusal> refusals() const override { return {}; }
  std::vector<run::broker::EgressCall> calls() const override { return {}; }
  std::vector<run::broker::BlobRead> blob_reads() const override { return {}; }
  void bind_run_principal(std::string_view) const override {}
  void bind_artifact_store(std::shared_ptr<kelno::cal::KelnoFacade>) const override {}
  run::executor::ExecResult execute_code(std::string_view, std::string_view, const run::executor::PreparedCode&,
                                         const Json&, std::string_view) const override {
    return run::executor::ExecResult::Failed{kelno::run_core::FailCause::ExecutorError, "no code"};
  }
  bool runtime_supported(std::string_view) const override { return false; }
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override { return nullptr; }
};

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The reads write nothing, so each is timed as the median of a few calls:
// one call of the smallest size is short enough for a busy machine to
// double it, and the growth printed is a ratio of two such times.
double median_seconds(const std::function<void()>& f) {
  constexpr int kCalls = 3;
  std::vector<double> times;
  for (int i = 0; i < kCalls; ++i) times.push_back(seconds(f));
  std::sort(times.begin(), times.end());
  return times[kCalls / 2];
}

std::uintmax_t file_bytes(const std::filesystem::path& db) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(db.string() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

void must(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "run_chain_bench: %s\n", what.c_str());
  std::abort();
}

// The run replayed under its own plan as a candidate (what a rehearsal of
// a plan change does): every checkpoint must come out as stored.
void replay_under_own_plan(const run::runner::Runner& runner) {
  auto manifest = runner.load_manifest("chain");
  must(manifest.has_value(), "manifest");
  auto plan = core::Hash::from_hex(manifest->plan_hash);
  must(plan.has_value(), "plan hash");
  auto report = runner.shadow_plan_with({"chain"}, run::shadow::ShadowCandidate::Stored{*plan}, false);
  must(report && report->runs.size() == 1 && report->runs[0].consistent == std::optional<bool>(true), "replay");
}

struct Row {
  bool rollback = false;
  std::uint64_t n = 0;
  double drive = 0, inspect = 0, verify = 0, shadow = 0, replay = 0, resume = 0;
  std::uintmax_t bytes = 0;
};

// KELNO_CHAIN_ONLY="verify,resume" times only the reads named (inspect,
// verify, shadow, replay, resume), so that a profiler sees one of them.
bool wanted(std::string_view read) {
  const char* only = std::getenv("KELNO_CHAIN_ONLY");
  if (only == nullptr) return true;
  std::stringstream in(only);
  for (std::string item; std::getline(in, item, ',');)
    if (item == read) return true;
  return false;
}

void copy_memory(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (const char* suffix : {"", "-wal", ".blobs"}) {
    const std::filesystem::path source = from.string() + suffix;
    if (std::filesystem::exists(source))
      std::filesystem::copy(source, to.string() + suffix,
                            std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
  }
}

std::jthread rollback_memory(const std::filesystem::path& db);

// `rollback`: the drive alone, on a memory kept in rollback-journal mode.
Row measure(std::uint64_t n, bool rollback = false) {
  // KELNO_CHAIN_KEEP=<dir>: each driven memory is kept there, parked on its
  // ask, and a later run reads it instead of driving again (no drive then;
  // the resume runs on a copy, so the kept memory stays parked), so that
  // inspect, verify, the replays and the resume can be profiled on their own.
  const char* keep = std::getenv("KELNO_CHAIN_KEEP");
  const auto dir = keep != nullptr ? std::filesystem::path(keep) / ("chain-" + std::to_string(n))
                                   : std::filesystem::temp_directory_path() /
                                         ("kelno-chain-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  const auto db = dir / "m.db";
  const bool reuse = keep != nullptr && std::filesystem::exists(db);
  if (!reuse) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  std::jthread held;
  if (rollback) held = rollback_memory(db);
  // The memory a kept run resumes on: a copy, removed afterwards.
  const auto scratch = std::filesystem::temp_directory_path() /
                       ("kelno-chain-resume-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  const bool resume_copy = reuse && wanted("resume");
  if (resume_copy) {
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    copy_memory(db, scratch / "m.db");
  }
  Row row;
  row.n = n;
  row.rollback = rollback;
  run::runner::RunOptions options;
  options.budgets.max_supersteps = n + 16;
  auto respond_and_resume = [&](const run::runner::Runner& runner) {
    auto inspected = runner.inspect("chain");
    must(inspected && inspected->pending_asks.size() == 1, "one ask");
    const std::string ask = inspected->pending_asks.begin().key();
    must(runner.respond("chain", ask, Json{{"ok", true}}, false, "agent:reviewer").has_value(), "respond");
    row.resume = seconds([&] {
      auto session = runner.resume_run("chain", options, true);
      must(session && std::holds_alternative<run::runner::RunSession::Finished>(session->value), "resume");
    });
  };
  auto open_runner = [&](const std::filesystem::path& file, auto&& use) {
    auto opened = store::open_internal(file.string(), store::KelnoOptions{}, store::TelemetryMode::Off);
    must(opened.has_value(), "open");
    auto facade = kelno::cal::KelnoFacade::with_session(std::move(*opened), "team", "agent:bench");
    const run::runner::Runner runner("team", "agent:bench", facade, std::make_shared<run::SystemClock>(),
                                     std::make_shared<GrowingTools>(), nullptr, nullptr);
    use(runner, *facade);
  };
  // The reads of a driven run, each timed on its own.
  auto time_reads = [&](const run::runner::Runner& runner) {
    if (wanted("inspect")) row.inspect = median_seconds([&] { must(runner.inspect("chain").has_value(), "inspect"); });
    if (wanted("verify")) {
      row.verify = median_seconds([&] {
        auto report = runner.verify("chain");
        must(report && report->verified, "verify");
      });
    }
    if (wanted("shadow")) row.shadow = median_seconds([&] { must(runner.shadow_eval({"chain"}).all_consistent, "shadow"); });
    if (wanted("replay")) row.replay = median_seconds([&] { replay_under_own_plan(runner); });
  };
  if (reuse) {
    open_runner(db, [&](const run::runner::Runner& runner, kelno::cal::KelnoFacade&) { time_reads(runner); });
    if (resume_copy) {
      open_runner(scratch / "m.db",
                  [&](const run::runner::Runner& runner, kelno::cal::KelnoFacade&) { respond_and_resume(runner); });
      std::filesystem::remove_all(scratch);
    }
    return row;
  }
  open_runner(db, [&](const run::runner::Runner& runner, kelno::cal::KelnoFacade& facade) {
    if (rollback) {
      auto mode = facade.with_store([](store::Kelno& s) { return s.db().query("PRAGMA journal_mode", {}); });
      must(mode && !mode->empty() && mode->front().text(0) == std::optional<std::string_view>{"delete"},
           "rollback mode");
    }
    auto add = [&](const core::AddableDyn& grain) {
      auto h = facade.with_store([&](store::Kelno& s) { return store::add(s, grain); });
      must(h.has_value(), "add");
      return *h;
    };
    std::vector<std::string> nodes;
    for (std::uint64_t i = 0; i < n; ++i) nodes.push_back("n" + std::to_string(i));
    nodes.push_back("approve");
    for (const std::string& node : nodes) {
      core::Tool t(node);
      t.kind = core::ToolKind::Definition;
      t.common().namespace_ = "team";
      if (node == "approve") t.executor_kind = core::ExecutorKind::Client;
      add(t);
    }
    core::Workflow wf(nodes);
    for (std::size_t i = 1; i < nodes.size(); ++i)
      wf.edges.push_back({nodes[i - 1], nodes[i], std::nullopt, std::nullopt});
    wf.common().namespace_ = "team";
    const core::Hash plan = add(wf);

    const std::uintmax_t before = file_bytes(db);
    row.drive = seconds([&] {
      auto session = runner.start(plan, "chain", Json::object(), options);
      must(session && std::holds_alternative<run::runner::RunSession::Parked>(session->value), "drive");
    });
    row.bytes = file_bytes(db) - before;
    if (rollback) return;
    time_reads(runner);
    if (keep == nullptr) respond_and_resume(runner);
  });
  if (keep == nullptr) std::filesystem::remove_all(dir);
  return row;
}

// A new memory at `db` in rollback-journal mode, as files from before the
// write-ahead log are, for the open that follows to keep: a file turns to
// the log at its next writing open unless another connection reads it then,
// so one holds a read open across that open's conversion attempt (the
// engine's 5 s lock wait) and lets go a second later.
std::jthread rollback_memory(const std::filesystem::path& db) {
  {
    auto created = store::open_internal(db.string(), store::KelnoOptions{}, store::TelemetryMode::Off);
    must(created.has_value(), "create");
  }
  {
    auto engine = store::EmbeddedDb::open(db.string(), std::nullopt);
    must(engine && (*engine)->query("PRAGMA journal_mode=DELETE", {}).has_value(), "rollback journal");
  }
  sqlite3* reader = nullptr;
  must(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
           sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM sqlite_master;", nullptr, nullptr, nullptr) == SQLITE_OK,
       "reader");
  return std::jthread([reader] {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
  });
}

std::vector<std::uint64_t> sizes() {
  const char* env = std::getenv("KELNO_CHAIN_SIZES");
  std::stringstream in(env != nullptr ? env : "500,5000");
  std::vector<std::uint64_t> out;
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(std::stoull(item));
  return out;
}

void BM_ChainOfSupersteps(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Row> rows;
    std::printf("chain of N supersteps, seconds per call:\n  %-8s%10s%10s%10s%10s%10s%10s%10s%10s\n", "N", "drive",
                "inspect", "verify", "shadow", "replay", "resume", "file MB", "KB/step");
    for (std::uint64_t n : sizes()) {
      const Row& r = rows.emplace_back(measure(n));
      // Each size as it is measured: the largest takes minutes.
      std::printf("  %-8llu%10.3f%10.4f%10.3f%10.3f%10.3f%10.3f%10.1f%10.2f\n", static_cast<unsigned long long>(r.n),
                  r.drive, r.inspect, r.verify, r.shadow, r.replay, r.resume, static_cast<double>(r.bytes) / 1e6,
                  static_cast<double>(r.bytes) / 1e3 / static_cast<double>(r.n));
      std::fflush(stdout);
    }
    if (!rows.empty() && std::getenv("KELNO_CHAIN_KEEP") == nullptr) {
      const Row& wal = rows[0];
      const Row rollback = measure(wal.n, true);
      const auto per_step = [](const Row& r) { return r.drive * 1e3 / static_cast<double>(r.n); };
      std::printf("  drive per superstep, N = %llu: write-ahead log %.2f ms, rollback journal %.2f ms "
                  "(baseline), log / rollback %.2f\n",
                  static_cast<unsigned long long>(wal.n), per_step(wal), per_step(rollback),
                  per_step(wal) / per_step(rollback));
    }
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const Row& a = rows[0];
      const Row& b = rows[i];
      std::printf("  growth %llu -> %llu (x%g): drive x%.1f inspect x%.2f verify x%.1f shadow x%.1f replay x%.1f "
                  "resume x%.1f storage x%.1f\n",
                  static_cast<unsigned long long>(a.n), static_cast<unsigned long long>(b.n),
                  static_cast<double>(b.n) / static_cast<double>(a.n), b.drive / a.drive, b.inspect / a.inspect,
                  b.verify / a.verify, b.shadow / a.shadow, b.replay / a.replay, b.resume / a.resume,
                  static_cast<double>(b.bytes) / static_cast<double>(a.bytes));
    }
  }
}

}  // namespace

BENCHMARK(BM_ChainOfSupersteps)->Iterations(1)->Unit(benchmark::kSecond);
