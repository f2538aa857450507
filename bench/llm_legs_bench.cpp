// The loop's model legs: the command runner beside Python's subprocess.run
// of the same program, the discover reply reader on a 1 MiB reply, and one
// command-model exchange beside a bare spawn of the same program. Each
// benchmark times its baseline in the same run; "ratio" is ours over it.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "llm/command/command_llm.hpp"
#include "llm/proc/run_argv.hpp"
#include "llm/protocol/reply.hpp"

// POSIX leaves this declaration to the program. It stands outside the unnamed namespace because it
// must refer to the C library's variable; bare_spawn passes it on so that the child gets this
// process's environment.
extern char** environ;

namespace {

using namespace kelno::llm;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Counters are assigned, not summed, so after several iterations they show the last one. A
// baseline of zero gives a ratio of 0 instead of a division by zero.
void report(benchmark::State& state, double ours, double baseline) {
  state.counters["seconds"] = ours;
  state.counters["baseline_seconds"] = baseline;
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0.0;
}

// Writes 64 blocks of 1 MiB, 67,108,864 bytes. The text is also pasted between triple single
// quotes in the baseline script, so it must contain neither three single quotes in a row nor a
// backslash.
const char* const kWriter = "import sys\nfor _ in range(64): sys.stdout.buffer.write(b'x' * (1 << 20))";

// Python times subprocess.run of the writer itself and prints the seconds.
std::string python_baseline_script() {
  // The inner run is timed inside Python, which leaves the start of the outer interpreter out of
  // the figure. If the length is wrong the assertion makes the script exit with a failure, and the
  // benchmark reports it.
  return std::string("import subprocess, sys, time\nt = time.perf_counter()\n"
                     "out = subprocess.run([sys.executable, '-c', ") +
         "'''" + kWriter + "'''" +
         "], input=b'', capture_output=True).stdout\n"
         "assert len(out) == 64 << 20\nprint(time.perf_counter() - t)";
}

// The interpreter itself, not a launcher in front of it, so both sides
// start the same program.
std::string python_executable() {
  const std::vector<std::string> ask{"python3", "-c", "import sys; sys.stdout.write(sys.executable)"};
  auto out = proc::run_argv(ask, "", std::chrono::seconds(60));
  // The script writes the path without a newline, so its output can be used as a program name as
  // it stands. If the question fails or the answer is empty, the plain name is looked up instead.
  return out && out->success() && !out->stdout_bytes.empty() ? out->stdout_bytes : std::string("python3");
}

void BM_RunArgv64MiBBesideSubprocessRun(benchmark::State& state) {
  const std::string python = python_executable();
  const std::vector<std::string> writer{python, "-c", kWriter};
  const std::vector<std::string> baseline{python, "-c", python_baseline_script()};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto out = proc::run_argv(writer, "", std::chrono::seconds(300));
    const auto t1 = Clock::now();
    // The capture has to come to exactly the runner's output cap; a shorter one means that the
    // writer was cut off or did not run.
    if (!out || out->stdout_bytes.size() != proc::kOutputCap) state.SkipWithError("writer failed");
    auto py = proc::run_argv(baseline, "", std::chrono::seconds(300));
    if (!py || !py->success()) state.SkipWithError("baseline failed");
    // Our side is the wall time around run_argv; the other side is the number the script printed,
    // with stod stopping at the newline after it.
    report(state, seconds(t0, t1), py ? std::stod(py->stdout_bytes) : 0.0);
  }
}
BENCHMARK(BM_RunArgv64MiBBesideSubprocessRun)->Iterations(5)->Unit(benchmark::kMillisecond);

// 500 drafts of about 2 KiB, each with a plan proposal.
std::string discover_reply() {
  std::string out = R"({"recommendations":[)";
  // The filler makes up most of a draft's roughly 2 KiB, and 500 drafts bring the reply to about 1
  // MiB.
  const std::string filler(1650, 'w');
  for (int i = 0; i < 500; ++i) {
    if (i > 0) out += ',';
    const std::string n = std::to_string(i);
    out += R"({"summary":"Invoices lack the vendor name )" + n + R"(","target":"entity:ops/skill-)" + n +
           R"(","guidance":")" + filler + R"(","evidence":["e1","e2","e)" + n +
           R"("],"confidence":0.82,"proposal":{"kind":"plan","description":"d","when_to_use":"w",)"
           R"("nodes":[{"id":"list_open","tool":"tickets.list","step":"list"},{"id":"tag","tool":"tickets.tag","step":"tag"}],)"
           R"("edges":[{"src":"list_open","dst":"tag","cond":"shared_incident == true","max_cycles":3}]}})";
  }
  out += "]}";
  return out;
}

void BM_ParseDiscover1MiB(benchmark::State& state) {
  const std::string reply = discover_reply();
  std::size_t proposals = 0;
  for (auto _ : state) {
    auto drafts = protocol::parse_discover(reply);
    if (drafts.size() != 500) state.SkipWithError("reply did not read");
    // Reset for each iteration, so the counter gives the proposals of one reply. Reading them is
    // part of the measured time.
    proposals = 0;
    for (const auto& d : drafts) proposals += d.parsed_proposal().has_value() ? 1 : 0;
    benchmark::DoNotOptimize(drafts);
  }
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  state.counters["proposals"] = static_cast<double>(proposals);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseDiscover1MiB)->Unit(benchmark::kMillisecond);

// posix_spawn and waitpid of the program, nothing else.
bool bare_spawn(const char* program) {
  pid_t pid = 0;
  // The argument list must end in a null pointer. The cast is needed because the POSIX signature
  // takes non-const strings, though it does not modify them.
  char* argv[] = {const_cast<char*>(program), nullptr};
  // posix_spawnp returns an error number directly, so anything but zero means that no child was
  // started.
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // Waiting also reaps the child. Its exit status is not looked at, so true means that it ran and
  // ended, not that it succeeded.
  return waitpid(pid, &status, 0) == pid;
}

// The program ends without reading the request or printing a reply, so the difference between the
// two sides is what the exchange adds to a spawn.
void BM_CommandExchangeBesideBareSpawn(benchmark::State& state) {
  const std::vector<std::string> argv{"/bin/true"};
  const std::string request = R"({"loop":1,"op":"verify","instructions":"I","findings":[]})";
  constexpr int kRounds = 200;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i)
      if (!command::CommandLlm::run(argv, request)) state.SkipWithError("exchange failed");
    const auto t1 = Clock::now();
    for (int i = 0; i < kRounds; ++i)
      if (!bare_spawn("/bin/true")) state.SkipWithError("spawn failed");
    const auto t2 = Clock::now();
    report(state, seconds(t0, t1) / kRounds, seconds(t1, t2) / kRounds);
    // With 0.5 s for 200 exchanges and 0.3 s for 200 spawns this gives 0.2 / 200 * 1000 = 1 ms per
    // exchange.
    state.counters["extra_ms"] = (seconds(t0, t1) - seconds(t1, t2)) / kRounds * 1000.0;
  }
}
BENCHMARK(BM_CommandExchangeBesideBareSpawn)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
