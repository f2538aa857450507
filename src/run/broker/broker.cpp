/*
 * Listens on a loopback port and serves each accepted connection on its own thread, with minted
 * tokens mapped to callers. Broker::start fills a BrokerState and passes it to accept_loop; from
 * then on the broker, the accept thread and the connection threads share it, with separate mutexes
 * for the parts that change later. Calls and blob reads are recorded through a RecordSlot reserved
 * beforehand, while refusals and attempts are appended directly. Destroying the broker sets the
 * stop flag and waits for the accept thread, which first joins its workers.
 */
#include "run/broker/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <system_error>

#include "cal/facade/kelno_facade.hpp"
#include "core/text/hex.hpp"
#include "run/broker/broker_state.hpp"
#include "run/broker/wire.hpp"

namespace kelno::run::broker {
namespace {

// Bounds each wait of the accept loop, and so how long it can take to notice the stop flag while
// idle.
constexpr int kIdlePollMs = 5;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Serves connections until the stop flag is set, one thread per connection
// and at most kMaxConnections at once; then joins every connection's thread
// before it ends. The stop flag also ends their upstream exchanges and
// reads, so the join is short.
void accept_loop(std::shared_ptr<BrokerState> state) {
  std::list<std::thread> workers;
  std::vector<std::thread::id> finished;
  std::mutex finished_mu;
  // Joins the threads that have reported their end. The ids are swapped out first, so the mutex is
  // not held while joining; a worker takes that same mutex to report. The worker list itself is
  // touched by the accept thread alone and needs no lock.
  auto join_finished = [&] {
    std::vector<std::thread::id> done;
    {
      std::lock_guard lock(finished_mu);
      done.swap(finished);
    }
    for (auto id : done)
      for (auto it = workers.begin(); it != workers.end(); ++it)
        if (it->get_id() == id) {
          it->join();
          workers.erase(it);
          break;
        }
  };
  while (!state->shutdown.load()) {
    join_finished();
    {
      std::unique_lock lock(state->conn_mu);
      if (state->active >= kMaxConnections) {
        // The wait is timed because the broker's destructor does not signal this condition; the
        // loop has to come round to read the stop flag.
        state->conn_cv.wait_for(lock, std::chrono::milliseconds(kIdlePollMs));
        continue;
      }
    }
    pollfd p{state->listen_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kIdlePollMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These mean that no connection is there to take after all, for example because the peer
      // left between poll and accept, so the loop goes on.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    int flags = ::fcntl(fd, F_GETFL);
    // Clears the non-blocking flag on the accepted socket, whatever it started with; a socket that
    // cannot be set up is closed and skipped.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      ::close(fd);
      continue;
    }
    // The whole request must arrive within the deadline, counted from here.
    auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
    {
      std::lock_guard lock(state->conn_mu);
      // Counted before the thread exists, so the limit holds at the next turn of the loop. The
      // catch below takes it back if the thread cannot be started.
      ++state->active;
    }
    try {
      // The references to finished and its mutex stay valid because accept_loop joins every worker
      // before its locals go away.
      workers.emplace_back([state, fd, deadline, &finished, &finished_mu] {
        {
          // The inner scope destroys the connection before the count is lowered, so a place is
          // free only once its connection object is gone.
          Connection conn(fd, deadline, &state->shutdown);
          serve_one(conn, *state);
        }
        {
          std::lock_guard lock(state->conn_mu);
          --state->active;
        }
        state->conn_cv.notify_all();
        std::lock_guard lock(finished_mu);
        finished.push_back(std::this_thread::get_id());
      });
    } catch (const std::system_error&) {
      ::close(fd);
      std::lock_guard lock(state->conn_mu);
      --state->active;
    }
  }
  for (auto& worker : workers) worker.join();
}

}  // namespace

// Runs when the last owner of the shared state lets go, which also closes the socket when start
// gives up after creating the state.
BrokerState::~BrokerState() {
  if (listen_fd >= 0) ::close(listen_fd);
}

// Draws 24 random bytes and returns them as 48 lowercase hex digits.
std::expected<std::string, std::string> mint_token() {
  std::uint8_t bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("OS randomness for the egress token: " + errno_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return core::lower_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

std::expected<std::shared_ptr<Broker>, std::string> Broker::start(
    egress::EgressPolicy policy, std::map<std::string, CredentialSource, std::less<>> credentials,
    EgressGrants grants, std::string refusal_code) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("egress broker cannot bind loopback: " + errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads the choice back for the URL.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, SOMAXCONN) < 0) {
    // The text is taken before close, which may change errno.
    std::string why = errno_text(errno);
    ::close(fd);
    return std::unexpected("egress broker cannot bind loopback: " + why);
  }
  std::uint16_t port = 0;
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  // With a non-blocking listener, accept4 returns at once if the connection seen by poll has
  // vanished, instead of stalling the loop past a shutdown.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  auto state = std::make_shared<BrokerState>();
  state->listen_fd = fd;
  state->policy = std::move(policy);
  state->credentials = std::move(credentials);
  state->refusal_code = std::move(refusal_code);

  // The state is attached to the broker only at the end. On an early return the destructor
  // therefore finds no state and has no thread to stop.
  std::shared_ptr<Broker> broker(new Broker());
  for (const auto& [caller, grant] : grants.callers) {
    auto token = mint_token();
    if (!token) return std::unexpected(std::move(token).error());
    broker->tokens_.emplace(caller, *token);
  }
  if (grants.default_grant) {
    auto token = mint_token();
    if (!token) return std::unexpected(std::move(token).error());
    broker->default_token_ = std::move(*token);
  }
  for (const auto& [caller, token] : broker->tokens_) state->callers_by_token.emplace(token, caller);
  // The default token maps to the empty caller name.
  if (broker->default_token_) state->callers_by_token.emplace(*broker->default_token_, std::string());
  state->grants = std::move(grants);

  try {
    // The policy, credentials, tokens and grants must be complete by now, because connections can
    // be served as soon as this thread runs.
    broker->accept_thread_ = std::thread(accept_loop, state);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("egress broker cannot start its accept thread: ") + e.what());
  }
  broker->state_ = std::move(state);
  broker->url_ = "http://127.0.0.1:" + std::to_string(port);
  return broker;
}

Broker::~Broker() {
  if (!state_) return;
  // The flag must be set before the join, or the accept loop would keep running and the join would
  // not return.
  state_->shutdown.store(true);
  {
    std::lock_guard lock(state_->store_mu);
    state_->artifact_store.reset();
  }
  if (accept_thread_.joinable()) accept_thread_.join();
}

// A caller without a token of its own gets the default one, or nothing when no default grant was
// made.
std::optional<std::string> Broker::token_for(std::string_view caller) const {
  if (auto it = tokens_.find(caller); it != tokens_.end()) return it->second;
  return default_token_;
}

void Broker::declare(std::string_view caller, core::capability::Declaration declaration, DeclaredLimits limits) {
  std::lock_guard lock(state_->declared_mu);
  // Declaring the same caller again replaces its declaration and limits; nothing is merged.
  auto& entry = state_->declared[std::string(caller)];
  entry.declaration = std::move(declaration);
  entry.max_response_bytes = limits.max_response_bytes;
  entry.max_request_bytes = limits.max_request_bytes;
  entry.max_calls = limits.max_calls;
}

void Broker::serve_blobs(std::string locator) {
  std::lock_guard lock(state_->locator_mu);
  state_->blob_locator = std::move(locator);
}

void Broker::bind_run_principal(std::string principal) {
  std::lock_guard lock(state_->principal_mu);
  state_->run_principal = std::move(principal);
}

void Broker::bind_artifact_store(std::shared_ptr<const cal::KelnoFacade> store) {
  // Declared ahead of the lock so that it is destroyed after the unlock: if this was the last
  // reference, the old store is torn down without holding the mutex.
  std::shared_ptr<const cal::KelnoFacade> previous;
  std::lock_guard lock(state_->store_mu);
  previous = std::exchange(state_->artifact_store, std::move(store));
}

void Broker::bind_credential_owner(std::string credential, std::string principal) {
  std::lock_guard lock(state_->owners_mu);
  state_->credential_owners.insert_or_assign(std::move(credential), std::move(principal));
}

// Returns a copy made under the lock, so the caller can walk it while connections add more
// records.
std::vector<EgressCall> Broker::calls() const {
  std::lock_guard lock(state_->calls_mu);
  return state_->calls;
}

std::vector<EgressRefusal> Broker::refusals() const {
  std::lock_guard lock(state_->refusals_mu);
  return state_->refusals;
}

std::vector<BlobRead> Broker::blob_reads() const {
  std::lock_guard lock(state_->blob_reads_mu);
  return state_->blob_reads;
}

std::vector<EgressAttempt> Broker::attempts() const {
  std::lock_guard lock(state_->attempts_mu);
  return state_->attempts;
}

RecordTail<EgressCall> Broker::calls_from(std::size_t from) const {
  std::lock_guard lock(state_->calls_mu);
  return tail_of(state_->calls, from);
}

RecordTail<EgressRefusal> Broker::refusals_from(std::size_t from) const {
  std::lock_guard lock(state_->refusals_mu);
  return tail_of(state_->refusals, from);
}

RecordTail<BlobRead> Broker::blob_reads_from(std::size_t from) const {
  std::lock_guard lock(state_->blob_reads_mu);
  return tail_of(state_->blob_reads, from);
}

RecordTail<EgressAttempt> Broker::attempts_from(std::size_t from) const {
  std::lock_guard lock(state_->attempts_mu);
  return tail_of(state_->attempts, from);
}

// Returns the keeper that was bound before, so a caller can put it back later.
std::shared_ptr<const RecordKeeper> Broker::bind_record_keeper(std::shared_ptr<const RecordKeeper> keeper) {
  std::lock_guard lock(state_->keeper_mu);
  return std::exchange(state_->keeper, std::move(keeper));
}

void Broker::set_exchange_deadlines(ExchangeDeadlines deadlines) {
  // Both deadlines are atomics holding seconds, so exchanges read them without a lock.
  state_->head_deadline_s.store(deadlines.head.count());
  state_->body_deadline_s.store(deadlines.body.count());
}

std::size_t Broker::connections_in_flight() const {
  std::lock_guard lock(state_->conn_mu);
  return state_->active;
}

void note_refusal(BrokerState& state, EgressRefusal refusal) {
  std::lock_guard lock(state.refusals_mu);
  state.refusals.push_back(std::move(refusal));
}

void note_attempt(BrokerState& state, EgressAttempt attempt) {
  std::lock_guard lock(state.attempts_mu);
  state.attempts.push_back(std::move(attempt));
}

bool keep_records(BrokerState& state) {
  std::shared_ptr<const RecordKeeper> keeper;
  {
    // Copies the pointer under the lock and calls keep outside it, so a slow keeper does not block
    // bind_record_keeper and cannot vanish during the call. With no keeper bound the answer is
    // true.
    std::lock_guard lock(state.keeper_mu);
    keeper = state.keeper;
  }
  return !keeper || keeper->keep();
}

ExchangeDeadlines exchange_deadlines(const BrokerState& state) {
  return ExchangeDeadlines{std::chrono::seconds(state.head_deadline_s.load()),
                           std::chrono::seconds(state.body_deadline_s.load())};
}

// Claims room for a record before the work is done. Stored and reserved entries count together: if
// the limit were 10, 7 stored and 3 reserved would already refuse the next one. An empty result
// means the list is full.
std::optional<RecordSlot> RecordSlot::reserve(BrokerState& state, Kind kind) {
  if (kind == Kind::Call) {
    std::lock_guard lock(state.calls_mu);
    if (state.calls.size() + state.calls_reserved >= kRecordLimit) return std::nullopt;
    ++state.calls_reserved;
  } else {
    std::lock_guard lock(state.blob_reads_mu);
    if (state.blob_reads.size() + state.blob_reads_reserved >= kRecordLimit) return std::nullopt;
    ++state.blob_reads_reserved;
  }
  return RecordSlot(state, kind);
}

RecordSlot::~RecordSlot() { release(); }

RecordSlot& RecordSlot::operator=(RecordSlot&& other) noexcept {
  if (this != &other) {
    // Gives back the place this slot still holds before taking over the other's; otherwise that
    // reservation would stay counted for good.
    release();
    state_ = std::exchange(other.state_, nullptr);
    kind_ = other.kind_;
  }
  return *this;
}

void RecordSlot::release() noexcept {
  // A committed, released or moved-from slot holds no state, so releasing it again does nothing
  // and the count drops once per reservation.
  if (state_ == nullptr) return;
  if (kind_ == Kind::Call) {
    std::lock_guard lock(state_->calls_mu);
    --state_->calls_reserved;
  } else {
    std::lock_guard lock(state_->blob_reads_mu);
    --state_->blob_reads_reserved;
  }
  state_ = nullptr;
}

// Turns the reservation into a record under one lock, so no other thread sees the place as free in
// between. The slot must still hold its reservation and be of the Call kind, as neither is
// checked. Clearing the state afterwards keeps the destructor from lowering the count again.
void RecordSlot::commit(EgressCall call) {
  std::lock_guard lock(state_->calls_mu);
  --state_->calls_reserved;
  state_->calls.push_back(std::move(call));
  state_ = nullptr;
}

// The same exchange for a slot reserved as a blob read, under that list's own mutex and count.
void RecordSlot::commit(BlobRead read) {
  std::lock_guard lock(state_->blob_reads_mu);
  --state_->blob_reads_reserved;
  state_->blob_reads.push_back(std::move(read));
  state_ = nullptr;
}

}  // namespace kelno::run::broker
