#include "store/pg/query_then_generation.hpp"

#include <sched.h>

#include <chrono>
#include <utility>
#include <vector>

#include "store/pg/pg_err.hpp"

namespace kelno::store::pg {

namespace {

// How long a caller keeps reading the socket without sleeping before it
// waits in poll. A short statement's answer over loopback comes back in
// tens of microseconds, while waking a thread asleep in poll can take as
// long again (much longer on virtual machines); this bound keeps the CPU a
// slow statement burns in the wait small against the statement itself.
constexpr std::chrono::microseconds kSpinWait{100};

// Whether this process may run on more than one CPU: on a single one, a
// thread that keeps reading would only hold off a server on the same CPU.
bool may_spin() {
  static const bool several = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return several;
}

// The first failed result, else the one holding rows, else the last.
ResultPtr answer_among(std::vector<ResultPtr>& results) {
  ResultPtr kept;
  for (ResultPtr& r : results) {
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::move(r);
    if (status == PGRES_TUPLES_OK || !kept) kept = std::move(r);
  }
  return kept;
}

// The generation in the answer of its query: absent (0) until the first
// retirement; none when the query failed.
std::optional<std::int64_t> generation_among(const std::vector<ResultPtr>& results) {
  for (const ResultPtr& r : results) {
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) continue;
    auto rows = decode_rows(r.get());
    if (!rows) return std::nullopt;
    return rows->empty() ? 0 : rows->front().integer(0).value_or(0);
  }
  return std::nullopt;
}

}  // namespace

void await_briefly(PGconn* c) {
  if (!may_spin()) return;
  const auto until = std::chrono::steady_clock::now() + kSpinWait;
  while (PQisBusy(c) != 0 && PQconsumeInput(c) == 1 && std::chrono::steady_clock::now() < until) {
  }
}

core::Result<RowsThenGeneration> query_then_generation(PGconn* c, const PreparedStatement& statement,
                                                       const EncodedParams& params,
                                                       const PreparedStatement& generation) {
  if (PQenterPipelineMode(c) != 1) return std::unexpected(pg_err(nullptr, c));
  // Two short messages and a sync: its flush sends them whole.
  const bool sent =
      PQsendQueryPrepared(c, statement.name.c_str(), static_cast<int>(params.values.size()), params.values.data(),
                          params.lengths.data(), params.formats.data(), 1) == 1 &&
      PQsendQueryPrepared(c, generation.name.c_str(), 0, nullptr, nullptr, nullptr, 1) == 1 &&
      PQpipelineSync(c) == 1;
  std::vector<ResultPtr> first;
  std::vector<ResultPtr> second;
  bool whole = false;
  if (sent) {
    await_briefly(c);
    // Each query's results end with a null; the sync's result ends both.
    std::size_t query = 0;
    while (true) {
      PGresult* r = PQgetResult(c);
      if (r == nullptr) {
        if (PQstatus(c) == CONNECTION_BAD) break;
        ++query;
        continue;
      }
      ResultPtr owned(r);
      if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
        whole = true;
        break;
      }
      (query == 0 ? first : second).push_back(std::move(owned));
    }
  }
  auto broken = pg_err(nullptr, c);
  if (PQexitPipelineMode(c) != 1 || !whole) return std::unexpected(std::move(broken));
  RowsThenGeneration out{answer_among(first), generation_among(second)};
  if (!out.rows) return std::unexpected(std::move(broken));
  return out;
}

}  // namespace kelno::store::pg
