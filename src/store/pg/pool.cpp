#include "store/pg/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <optional>
#include <thread>

#include "store/pg/pg_err.hpp"
#include "store/pg/url.hpp"

namespace kelno::store::pg {

using core::KelnoError;
using core::Result;
using Clock = std::chrono::steady_clock;

namespace {

std::string ttl_text(PgPool::Ttl ttl) { return ttl ? std::to_string(ttl->count()) + "s" : "never"; }

}  // namespace

// The process-wide map of pools and the reaper thread that sweeps it. The
// reaper runs while some registered pool has a time-to-live; the registry
// joins it when the process ends.
//
// A child forked from a process with pools starts with a registry of its
// own, made afresh in the child's fork handler over the inherited one
// without destroying it. The inherited registry's condition variable may
// have had the parent's reaper waiting on it, its mutex may have been held
// by a thread the child does not have, and its pools hold the parent's
// server sessions: destroying it at the child's exit would wait for ever
// for a waiter that never wakes, and closing its sessions would end the
// parent's. So the child never touches it, and what it owned is left to
// the child's end as a process.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper registry;
    return registry;
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    lock.unlock();
    if (thread_.joinable()) thread_.join();
  }

  Result<std::pair<std::shared_ptr<PgPool>, std::optional<std::string>>> for_url(std::string_view dsn,
                                                                                const StartThread& start) {
    KELNO_TRY(auto size, pool_size(dsn));
    KELNO_TRY(auto ttl, pool_idle_ttl(dsn));
    std::string key = pool_key(dsn);
    std::lock_guard lock(mu_);
    if (auto it = pools_.find(key); it != pools_.end()) {
      const std::shared_ptr<PgPool>& pool = it->second;
      std::vector<std::string> notes;
      if (pool->size() != size)
        notes.push_back("postgres pool for this DSN was sized at " + std::to_string(pool->size()) +
                        " connections by an earlier open in this process; ?pool=" + std::to_string(size) +
                        " (or $KELNO_PG_POOL) does not resize it");
      if (pool->idle_ttl() != ttl)
        notes.push_back("postgres pool for this DSN reaps idle connections after " + ttl_text(pool->idle_ttl()) +
                        " by an earlier open in this process; ?pool_idle_secs=" + ttl_text(ttl) +
                        " (or $KELNO_PG_POOL_IDLE_SECS) does not change it");
      std::optional<std::string> note;
      for (std::string& n : notes) note = note ? *note + "; " + n : n;
      return std::pair{pool, note};
    }
    // The connection settings are checked once here, so that a DSN the
    // client or the TLS policy refuses never becomes a pool.
    KELNO_TRY_VOID(pgtls::plan_connect(key));
    auto pool = std::make_shared<PgPool>(key, size, ttl);
    pools_.emplace(std::move(key), pool);
    // A running reaper may be asleep for a longer period than this pool's
    // time-to-live asks for: wake it to sweep and re-plan.
    if (running_) wake_.notify_all();
    if (!running_ && any_ttl()) {
      if (thread_.joinable()) thread_.join();  // a sweep loop that has ended
      // The sweep only closes idle sessions early: without its thread they
      // stay open until their pool goes, and a later open tries again. The
      // loop waits on this lock, so it starts only once running_ is set.
      if (std::optional<std::thread> sweeper = try_start_thread(start, [this] { run(); })) {
        thread_ = std::move(*sweeper);
        running_ = true;
      }
    }
    return std::pair{pool, std::optional<std::string>{}};
  }

  bool running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  bool registered(std::string_view key) {
    std::lock_guard lock(mu_);
    return pools_.contains(std::string(key));
  }

 private:
  Reaper() {
    // Registered once, with the registry: a fork before any PostgreSQL
    // memory was opened has nothing to reset. The handler goes by this
    // pointer, not through instance(), whose guard a fork during this
    // constructor would leave held for ever in the child.
    constructed_.store(this);
    static_cast<void>(::pthread_atfork(nullptr, nullptr, &Reaper::start_afresh_in_child));
  }

  // Runs in the forked child, where only the forking thread exists. The
  // members' constructors neither allocate nor lock, so building a fresh
  // registry in the same storage is safe this early; the inherited one's
  // lifetime ends unfinished, its pools and thread deliberately leaked.
  static void start_afresh_in_child() {
    if (Reaper* self = constructed_.load()) ::new (static_cast<void*>(self)) Reaper(Fresh{});
  }
  struct Fresh {};
  explicit Reaper(Fresh) {}
  static inline std::atomic<Reaper*> constructed_{nullptr};

  bool any_ttl() const {
    return std::any_of(pools_.begin(), pools_.end(), [](const auto& e) { return e.second->idle_ttl().has_value(); });
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      const auto now = Clock::now();
      std::vector<std::unique_ptr<PooledConn>> expired;
      std::vector<std::shared_ptr<PgPool>> dropped;
      for (auto it = pools_.begin(); it != pools_.end();) {
        const std::shared_ptr<PgPool>& pool = it->second;
        if (!pool->idle_ttl()) {
          ++it;
          continue;
        }
        auto gone = pool->take_expired(now);
        std::move(gone.begin(), gone.end(), std::back_inserter(expired));
        if (pool->idle_count() == 0 && pool.use_count() == 1) {
          dropped.push_back(pool);
          it = pools_.erase(it);
        } else {
          ++it;
        }
      }
      if (!any_ttl()) {
        running_ = false;
        lock.unlock();
        return;  // the connections and pools above close on the way out
      }
      auto period = std::chrono::milliseconds(30'000);
      for (const auto& [key, pool] : pools_)
        if (auto ttl = pool->idle_ttl())
          period = std::min(period, std::chrono::duration_cast<std::chrono::milliseconds>(*ttl) / 2);
      period = std::clamp(period, std::chrono::milliseconds(250), std::chrono::milliseconds(30'000));
      // Closing sends a terminate message to each server: done without the
      // registry lock, so opens and checkouts do not wait on it.
      lock.unlock();
      expired.clear();
      dropped.clear();
      lock.lock();
      wake_.wait_for(lock, period);
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<PgPool>, std::less<>> pools_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Result<std::pair<std::shared_ptr<PgPool>, std::optional<std::string>>> PgPool::for_url(std::string_view dsn,
                                                                                      const StartThread& start) {
  return Reaper::instance().for_url(dsn, start);
}

bool reaper_running() { return Reaper::instance().running(); }
bool pool_registered(std::string_view key) { return Reaper::instance().registered(key); }

std::size_t PgPool::idle_count() {
  std::lock_guard lock(idle_mu_);
  return idle_.size();
}

std::vector<std::unique_ptr<PooledConn>> PgPool::take_expired(Clock::time_point now) {
  std::vector<std::unique_ptr<PooledConn>> out;
  std::lock_guard lock(idle_mu_);
  std::vector<std::pair<Clock::time_point, std::unique_ptr<PooledConn>>> kept;
  for (auto& [at, conn] : idle_) {
    const auto age = now > at ? now - at : Clock::duration::zero();
    if (age < *idle_ttl_ && !conn->closed()) kept.emplace_back(at, std::move(conn));
    else out.push_back(std::move(conn));
  }
  idle_ = std::move(kept);
  return out;
}

void PgPool::release_permit() {
  std::lock_guard lock(permit_mu_);
  ++free_permits_;
  // All of them: one waiting for two permits must not take the only wake-up
  // a waiter for one needed.
  permit_cv_.notify_all();
}

void PgPool::give_back(std::unique_ptr<PooledConn> conn) {
  std::lock_guard lock(idle_mu_);
  idle_.emplace_back(Clock::now(), std::move(conn));
}

Result<Checkout> PgPool::checkout(const std::shared_ptr<PgPool>& pool) {
  pool->take_permits(1);
  return with_permit(pool);
}

Result<std::pair<Checkout, Checkout>> PgPool::checkout_two(const std::shared_ptr<PgPool>& pool) {
  if (pool->size() < 2) return std::unexpected(KelnoError::storage("the connection pool holds fewer than two"));
  pool->take_permits(2);
  auto first = with_permit(pool);
  if (!first) {
    pool->release_permit();
    return std::unexpected(std::move(first).error());
  }
  KELNO_TRY(auto second, with_permit(pool));
  return std::pair<Checkout, Checkout>{std::move(*first), std::move(second)};
}

void PgPool::take_permits(std::uint64_t n) {
  std::unique_lock lock(permit_mu_);
  permit_cv_.wait(lock, [&] { return free_permits_ >= n; });
  free_permits_ -= n;
}

Result<Checkout> PgPool::with_permit(const std::shared_ptr<PgPool>& pool) {
  while (true) {
    std::unique_ptr<PooledConn> conn;
    {
      std::lock_guard lock(pool->idle_mu_);
      if (pool->idle_.empty()) break;
      conn = std::move(pool->idle_.back().second);
      pool->idle_.pop_back();
    }
    if (!conn->closed()) return Checkout(pool, std::move(conn));
  }
  auto plan = pgtls::plan_connect(pool->key_);
  if (!plan) {
    pool->release_permit();
    return std::unexpected(std::move(plan).error());
  }
  auto client = pgtls::connect(*plan);
  if (!client) {
    pool->release_permit();
    return std::unexpected(std::move(client).error());
  }
  ResultPtr set(PQexec(client->get(), "SET search_path TO public, ext"));
  if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) {
    auto error = pg_err(set.get(), client->get());
    pool->release_permit();
    return std::unexpected(std::move(error));
  }
  auto conn = std::make_unique<PooledConn>(std::move(*client));
  conn->used_password = PQconnectionUsedPassword(conn->client.get()) == 1;
  return Checkout(pool, std::move(conn));
}

Checkout& Checkout::operator=(Checkout&& other) noexcept {
  if (this != &other) {
    end();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    broken_ = other.broken_;
  }
  return *this;
}

void Checkout::end() {
  if (!pool_) return;
  if (conn_ && !broken_ && !conn_->closed()) pool_->give_back(std::move(conn_));
  conn_.reset();
  // The connection is back among the idle ones before the permit is, so the
  // waiter that gets the permit finds it.
  auto pool = std::move(pool_);
  pool_.reset();
  pool->release_permit();
}

}  // namespace kelno::store::pg
