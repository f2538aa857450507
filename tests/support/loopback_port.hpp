#pragma once
// A listening socket on 127.0.0.1 for the tests' stand-in servers, on a port
// picked at random below the kernel's ephemeral range (32768 and up), where
// no client socket of another program can already hold it. The ports of the
// test runs' PostgreSQL servers are never picked: a stand-in that took one
// before its server started would keep that server from starting. A port
// another listener holds is passed over for another, a bounded number of
// times.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <random>
#include <string>

namespace kelno::test {

inline constexpr int kLoopbackPortLow = 20000;
inline constexpr int kLoopbackPortHigh = 32000;
inline constexpr int kLoopbackAttempts = 200;

// The PostgreSQL servers of test runs: 25432 by default and 25501-25509 for
// runs side by side, each with the TLS cases' three servers 83 ports above
// it; and wherever KELNO_TEST_PG_PORT puts this run's, with its TLS servers.
inline bool is_pg_test_port(int port) {
  if (port >= 25400 && port < 25600) return true;
  const char* own = std::getenv("KELNO_TEST_PG_PORT");
  if (own == nullptr || *own == '\0') return false;
  const int pg = std::atoi(own);
  return port >= pg && port <= pg + 85;
}

// A random candidate in the range, never a PostgreSQL test port.
inline int pick_loopback_port() {
  thread_local std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(kLoopbackPortLow, kLoopbackPortHigh);
  for (;;) {
    const int port = ports(pick);
    if (!is_pg_test_port(port)) return port;
  }
}

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// Binds and listens; the error names the last cause when every attempt
// failed. `pick` chooses each candidate port (tests of this helper replace it).
inline std::expected<LoopbackListener, std::string> listen_loopback(
    int backlog, int attempts = kLoopbackAttempts, const std::function<int()>& pick = pick_loopback_port) {
  int last_errno = 0;
  int made = 0;
  while (made < attempts) {
    ++made;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("loopback socket: ") + std::strerror(errno));
    // A port whose earlier connections linger in TIME_WAIT can be listened on again.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int port = pick();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // With SO_REUSEADDR two sockets may bind one port; the second to listen
    // is refused, so a refused listen is a taken port too.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, backlog) == 0) {
      return LoopbackListener{fd, port};
    }
    last_errno = errno;
    ::close(fd);
    if (last_errno != EADDRINUSE) break;
  }
  return std::unexpected("no free loopback port in " + std::to_string(kLoopbackPortLow) + "-" +
                         std::to_string(kLoopbackPortHigh) + " after " + std::to_string(made) +
                         " attempts, the last: " + std::strerror(last_errno));
}

}  // namespace kelno::test
