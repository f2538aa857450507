// The stand-in servers' listening port: below the ephemeral range, never a
// PostgreSQL test server's, and another when the one picked is taken.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/loopback_port.hpp"

namespace kelno::test {
namespace {

// Sets KELNO_TEST_PG_PORT for one test and puts the old value back.
class PgPortEnv {
 public:
  // Passing nullptr removes the variable for the test. The old value is read first, because setenv
  // would overwrite it.
  explicit PgPortEnv(const char* value) {
    if (const char* old = std::getenv("KELNO_TEST_PG_PORT")) old_ = old;
    if (value) ::setenv("KELNO_TEST_PG_PORT", value, 1);
    else ::unsetenv("KELNO_TEST_PG_PORT");
  }
  ~PgPortEnv() {
    if (old_) ::setenv("KELNO_TEST_PG_PORT", old_->c_str(), 1);
    else ::unsetenv("KELNO_TEST_PG_PORT");
  }
  // A copy would put the old value back a second time, possibly in the middle of another test.
  PgPortEnv(const PgPortEnv&) = delete;
  PgPortEnv& operator=(const PgPortEnv&) = delete;

 private:
  // Empty when the variable was not set at all, which the destructor must tell apart from a value
  // of "".
  std::optional<std::string> old_;
};

// Connects and accepts on one thread. This does not deadlock, because the kernel completes the
// handshake from the listen backlog before accept is called.
bool accepts_a_connection(const LoopbackListener& l) {
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(l.port));
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int conn = connected ? ::accept(l.fd, nullptr, nullptr) : -1;
  if (conn >= 0) ::close(conn);
  ::close(client);
  return conn >= 0;
}

TEST(LoopbackPort, PostgresTestPortsAreNeverCandidates) {
  PgPortEnv env("21000");
  struct Case {
    int port;
    bool pg;
  };
  // With the variable at 21000, the ports 21000 to 21085 are refused and their neighbours 20999
  // and 21086 are not. The fixed band lies between 25399 and 25600, both of which are free.
  for (const Case c : {Case{25432, true}, Case{25515, true}, Case{25501, true}, Case{25509, true},
                       Case{25594, true}, Case{25399, false}, Case{25600, false}, Case{21000, true},
                       Case{21085, true}, Case{20999, false}, Case{21086, false}}) {
    EXPECT_EQ(is_pg_test_port(c.port), c.pg) << c.port;
  }
  // One draw would prove little, so many are checked against the bounds and the refused ports.
  for (int i = 0; i < 5000; ++i) {
    const int port = pick_loopback_port();
    ASSERT_GE(port, kLoopbackPortLow);
    ASSERT_LE(port, kLoopbackPortHigh);
    ASSERT_LT(port, 32768);
    ASSERT_FALSE(is_pg_test_port(port)) << port;
  }
}

TEST(LoopbackPort, UnsetPgPortLeavesOnlyTheSharedBand) {
  PgPortEnv env(nullptr);
  EXPECT_TRUE(is_pg_test_port(25432));
  EXPECT_FALSE(is_pg_test_port(21000));
}

TEST(LoopbackPort, ListenersGetPortsOfTheirOwnThatAccept) {
  auto a = listen_loopback(4);
  auto b = listen_loopback(4);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Both listeners are open at the same time, so equal ports would mean that one of them is not
  // really bound.
  EXPECT_NE(a->port, b->port);
  EXPECT_TRUE(accepts_a_connection(*a));
  EXPECT_TRUE(accepts_a_connection(*b));
  ::close(a->fd);
  ::close(b->fd);
}

TEST(LoopbackPort, ATakenPortIsPassedOverAndExhaustionIsAnError) {
  auto held = listen_loopback(4);
  ASSERT_TRUE(held) << held.error();

  int picks = 0;
  // The first two picks return the port already held and are passed over; the third draws a fresh
  // one, hence picks == 3.
  auto after_two = listen_loopback(4, 10, [&] { return ++picks <= 2 ? held->port : pick_loopback_port(); });
  ASSERT_TRUE(after_two) << after_two.error();
  EXPECT_EQ(picks, 3);
  EXPECT_NE(after_two->port, held->port);
  ::close(after_two->fd);

  picks = 0;
  // Every pick is the held port, so all 5 attempts fail, and the error must give both the count
  // and the last reason.
  auto never = listen_loopback(4, 5, [&] {
    ++picks;
    return held->port;
  });
  ASSERT_FALSE(never);
  EXPECT_EQ(picks, 5);
  EXPECT_NE(never.error().find("after 5 attempts"), std::string::npos) << never.error();
  EXPECT_NE(never.error().find("in use"), std::string::npos) << never.error();
  ::close(held->fd);
}

}  // namespace
}  // namespace kelno::test
