#pragma once
// A loopback TCP proxy in front of the test's PostgreSQL server that can cut
// a connection where a test chooses: before the N-th statement a client sends
// reaches the server, or after a COMMIT reached the server and ran but
// before its answer reaches the client. It reads the protocol's message
// frames from the client (a statement is a simple query or an Execute) and
// the answers from the server only to find the COMMIT's.
//
// It listens on 127.0.0.1 at a port below the kernel's ephemeral range, so
// no client socket of another program can be holding it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "../support/loopback_port.hpp"

namespace kelno::store::pg::testing {

class CutProxy {
 public:
  explicit CutProxy(int upstream_port) : upstream_(upstream_port) {
    auto listener = kelno::test::listen_loopback(16);
    if (!listener) {
      listen_error_ = listener.error();
      return;
    }
    listener_ = listener->fd;
    port_ = listener->port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~CutProxy() {
    stop_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : pairs_)
      if (t.joinable()) t.join();
    if (listener_ >= 0) ::close(listener_);
  }

  // 0 when no port could be bound; then `listen_error` says why.
  int port() const { return port_; }
  const std::string& listen_error() const { return listen_error_; }

  // Counts the statements clients send from now on; the n-th (1-based) is
  // never delivered: that client's connection is dropped instead. 0 only counts.
  void cut_at_statement(std::uint64_t n) {
    statements_.store(0);
    cuts_.store(0);
    after_commit_.store(false);
    cut_at_.store(n);
  }
  // The next COMMIT a client sends runs on the server; its answer is dropped
  // with the connection.
  void cut_after_commit() { cut_after_answer("COMMIT", "COMMIT"); }
  // The same for the next statement whose text holds `needle` (a statement
  // that commits on its own): the connection is dropped in place of the
  // first answer whose command tag begins with `tag` that follows it.
  void cut_after_answer(std::string needle, std::string tag) {
    std::lock_guard lock(armed_mutex_);
    statements_.store(0);
    cuts_.store(0);
    cut_at_.store(0);
    needle_ = std::move(needle);
    tag_ = std::move(tag);
    after_commit_.store(true);
  }
  void disarm() {
    cut_at_.store(0);
    after_commit_.store(false);
  }
  std::uint64_t statements() const { return statements_.load(); }
  std::uint64_t cuts() const { return cuts_.load(); }

 private:
  void accept_loop() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<std::uint16_t>(upstream_));
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      // Each message is passed on as it is framed: without this the
      // small ones would wait for the peer's delayed acknowledgement.
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      pairs_.emplace_back([this, client, server] { relay(client, server); });
    }
  }

  static bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  static std::uint32_t be32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
  }

  void relay(int client, int server) {
    std::string from_client;   // bytes not yet framed
    std::string from_server;
    int unanswered_requests = 0;
    bool startup = true;
    bool withholding = false;
    std::string tag;  // the command tag of the answer to lose
    bool open = true;
    char buf[1 << 16];
    while (open && !stop_.load()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        from_client.append(buf, static_cast<std::size_t>(n));
        // Whole messages only, so that a cut falls between two.
        std::size_t passed = 0;
        for (;;) {
          const std::size_t head = startup ? 4 : 5;
          if (from_client.size() - passed < head) break;
          const std::size_t len = be32(from_client.data() + passed + head - 4) + (startup ? 0 : 1);
          if (from_client.size() - passed < len) break;
          const std::string_view message(from_client.data() + passed, len);
          if (startup) {
            // An encryption request is answered by one byte and followed by
            // the real start-up message; anything else starts the session.
            const std::uint32_t code = len >= 8 ? be32(message.data() + 4) : 0;
            if (code == 80877103 || code == 80877104) ++unanswered_requests;
            else startup = false;
          } else if (!withholding) {
            const char kind = message[0];
            if (kind == 'Q' || kind == 'E') {
              const std::uint64_t k = statements_.fetch_add(1) + 1;
              if (cut_at_.load() != 0 && k == cut_at_.load()) {
                cuts_.fetch_add(1);
                open = false;
                break;
              }
            }
            if ((kind == 'Q' || kind == 'P') && after_commit_.load()) {
              std::lock_guard lock(armed_mutex_);
              if (message.find(needle_) != std::string_view::npos) {
                after_commit_.store(false);
                withholding = true;
                tag = tag_;
              }
            }
          }
          passed += len;
        }
        if (!send_all(server, from_client.data(), passed)) break;
        from_client.erase(0, passed);
      }
      if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        from_server.append(buf, static_cast<std::size_t>(n));
        std::size_t whole = 0;  // bytes of whole messages to pass on
        for (;;) {
          if (unanswered_requests > 0 && whole < from_server.size()) {
            --unanswered_requests;  // a one-byte answer to an encryption request
            ++whole;
            continue;
          }
          if (from_server.size() - whole < 5) break;
          const std::size_t len = be32(from_server.data() + whole + 1) + 1;
          if (from_server.size() - whole < len) break;
          // The COMMIT has run once the server reports it; then the answer
          // is lost with the connection.
          if (withholding && from_server[whole] == 'C' && std::string_view(from_server).substr(whole + 5).starts_with(tag)) {
            cuts_.fetch_add(1);
            open = false;
            break;
          }
          whole += len;
        }
        if (!send_all(client, from_server.data(), whole)) break;
        from_server.erase(0, whole);
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
  }

  int upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::string listen_error_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> cut_at_{0};
  std::atomic<bool> after_commit_{false};
  std::mutex armed_mutex_;  // guards the two below
  std::string needle_;
  std::string tag_;
  std::atomic<std::uint64_t> statements_{0};
  std::atomic<std::uint64_t> cuts_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::thread> pairs_;
};

}  // namespace kelno::store::pg::testing
