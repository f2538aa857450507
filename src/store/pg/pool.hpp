#pragma once
// One connection pool per connection string, shared by every memory of the
// process opened with that string whatever their schema. A pool bounds the
// connections in use (`size`), keeps returned ones idle, most recently
// returned reused first, and a reaper thread closes idle connections older
// than the pool's time-to-live and forgets pools nobody uses any more.
//
// Invariant: every open connection of a pool is idle or held by exactly one
// Checkout, and every Checkout holds one permit; so a pool never has more
// than `size` connections.
//
// Lock order: the registry mutex before a pool's idle mutex; a checkout and
// its end take only the idle and permit mutexes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "store/pg/conn.hpp"
#include "store/start_thread.hpp"
#include "store/pgtls/connect.hpp"

namespace kelno::store::pg {

class Checkout;

class PgPool {
 public:
  using Ttl = std::optional<std::chrono::seconds>;

  // The pool of `dsn`, created on first use; the note is present when this
  // DSN asks for another size or time-to-live than the pool already has.
  // The thread that closes idle connections starts with the first pool
  // that has a time-to-live, through `start`.
  static core::Result<std::pair<std::shared_ptr<PgPool>, std::optional<std::string>>> for_url(
      std::string_view dsn, const StartThread& start = store::start_thread);
  // Blocks until a connection is free; connects when none is idle.
  static core::Result<Checkout> checkout(const std::shared_ptr<PgPool>& pool);
  // Two connections taken at once: the caller never holds one while it
  // waits for the other, so callers that need two never wait on each other.
  // Blocks until two are free; refused by a pool of fewer than two.
  static core::Result<std::pair<Checkout, Checkout>> checkout_two(const std::shared_ptr<PgPool>& pool);

  PgPool(std::string key, std::uint64_t size, Ttl ttl)
      : key_(std::move(key)), size_(size), idle_ttl_(ttl), free_permits_(size) {}
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  const std::string& key() const { return key_; }
  std::uint64_t size() const { return size_; }
  Ttl idle_ttl() const { return idle_ttl_; }
  std::size_t idle_count();

 private:
  friend class Checkout;
  friend class Reaper;
  void release_permit();
  void take_permits(std::uint64_t n);
  // A connection for a permit already taken (given back on failure).
  static core::Result<Checkout> with_permit(const std::shared_ptr<PgPool>& pool);
  void give_back(std::unique_ptr<PooledConn> conn);
  // Entries older than the time-to-live or closed, taken out of `idle`.
  std::vector<std::unique_ptr<PooledConn>> take_expired(std::chrono::steady_clock::time_point now);

  const std::string key_;
  const std::uint64_t size_;
  const Ttl idle_ttl_;

  std::mutex permit_mu_;
  std::condition_variable permit_cv_;
  std::uint64_t free_permits_;

  std::mutex idle_mu_;
  // (returned at, connection), the most recently returned last.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::unique_ptr<PooledConn>>> idle_;
};

// Exclusive use of one pooled connection while it lives. Its end returns
// the connection to the pool, or closes it when it is broken or closed.
class Checkout {
 public:
  Checkout(std::shared_ptr<PgPool> pool, std::unique_ptr<PooledConn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Checkout(Checkout&& other) noexcept = default;
  Checkout& operator=(Checkout&& other) noexcept;
  Checkout(const Checkout&) = delete;
  Checkout& operator=(const Checkout&) = delete;
  ~Checkout() { end(); }

  PooledConn& conn() { return *conn_; }
  PGconn* client() { return conn_->client.get(); }
  // The connection is known to be dead: close it instead of returning it.
  void mark_broken() { broken_ = true; }
  bool broken() const { return broken_; }

 private:
  void end();
  std::shared_ptr<PgPool> pool_;
  std::unique_ptr<PooledConn> conn_;
  bool broken_ = false;
};

// Whether the process's reaper thread is running (for tests).
bool reaper_running();
// Whether the registry currently holds a pool for this key (for tests).
bool pool_registered(std::string_view key);

}  // namespace kelno::store::pg
