/*
 * Exercises the broker's wire code at two levels: request heads and responses go through real Unix
 * socket pairs, while JSON request documents are read straight from strings. In the socket tests
 * one end is wrapped in a Connection with a deadline, and the test plays the client on the other.
 * The tables pin which odd input is tolerated and which is refused, so a change in leniency shows
 * up here.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "run/broker/request_doc.hpp"
#include "run/broker/wire.hpp"

namespace kelno::run::broker {
namespace {

// The head the broker reads from `bytes` sent by a client that then closes.
std::expected<RequestHead, std::error_code> head_of(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Sending on its own thread lets read_head drain the socket while a long head is still being
  // written. The shutdown then gives end of input, which ends heads that have no blank line.
  std::thread writer([&] {
    (void)::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fds[1], SHUT_WR);
  });
  Connection conn(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto head = read_head(conn);
  // Joined before fds[1] is closed, since the thread still uses that descriptor and `bytes` by
  // reference.
  writer.join();
  ::close(fds[1]);
  return head;
}

TEST(WireHead, PathsLengthsAndTokens) {
  struct Case {
    std::string bytes;
    const char* path;
    std::uint64_t length;
    const char* token;  // nullptr: none
  };
  // An unusable Content-Length counts as 0 instead of failing the head: 99999999999999999999 is
  // beyond 64 bits, and a space before the colon stops the name matching. Names match in any case
  // and the last repeat wins, so 3 then 7 gives 7. Only the first colon splits, which keeps "a:b"
  // whole.
  const Case cases[] = {
      {"POST /blob HTTP/1.1\r\n\r\n", "/blob", 0, nullptr},
      {"GET /blobfoo?x HTTP/1.1\r\n\r\n", "/blobfoo?x", 0, nullptr},
      {"WHATEVER /x/blob\n\n", "/x/blob", 0, nullptr},
      {"ONEWORD\r\n\r\n", "/", 0, nullptr},
      {"", "/", 0, nullptr},
      {"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "/", 0, nullptr},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "/", 0, nullptr},
      {"GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", "/", 0, nullptr},
      {"GET / HTTP/1.1\r\nContent-Length: +12\r\n\r\n", "/", 12, nullptr},
      {"GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", "/", 0, nullptr},
      {"GET / HTTP/1.1\r\nCONTENT-LENGTH: 3\r\ncontent-length: 7\r\n\r\n", "/", 7, nullptr},
      {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "/", 0, nullptr},
      {"GET / HTTP/1.1\r\nX-Kelno-Egress-Token: aa\r\nx-kelno-egress-token:  BB \r\n\r\n", "/", 0, "BB"},
      {"GET / HTTP/1.1\r\nX-Kelno-Egress-Token: a:b\r\n", "/", 0, "a:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto head = head_of(c.bytes);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->path, c.path);
    EXPECT_EQ(head->content_length, c.length);
    if (c.token) {
      EXPECT_EQ(head->token, c.token);
    } else {
      EXPECT_FALSE(head->token);
    }
  }
}

TEST(WireHead, OverlongHeadsAreNotRead) {
  std::string long_line = "GET /" + std::string(kMaxHeadLine, 'a') + " HTTP/1.1\r\n\r\n";
  EXPECT_FALSE(head_of(long_line));
  std::string many = "GET / HTTP/1.1\r\n";
  // The limit itself is already too many: were it 4, four header lines would be refused and three
  // accepted.
  for (std::size_t i = 0; i < kMaxHeaderLines; ++i) many += "X-A: b\r\n";
  EXPECT_FALSE(head_of(many + "\r\n"));
  std::string enough = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i + 1 < kMaxHeaderLines; ++i) enough += "X-A: b\r\n";
  EXPECT_TRUE(head_of(enough + "\r\n"));
}

TEST(WireHead, StalledSenderMeetsTheDeadline) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // A whole request line but no blank line, and fds[1] stays open, so only the 50 ms deadline can
  // end the read.
  ASSERT_GT(::send(fds[1], "GET / HTTP/1.1\r\n", 16, 0), 0);
  Connection conn(fds[0], std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  auto head = read_head(conn);
  ASSERT_FALSE(head);
  // Equality of error codes includes the category, so the same errno value under system_category
  // would not match.
  EXPECT_EQ(head.error(), std::make_error_code(std::errc::timed_out));
  ::close(fds[1]);
}

TEST(RequestDoc, EgressRequestReading) {
  // A repeated header name keeps its last value, unlike a repeated top-level field, which is an
  // error. Null means absent for body and credential, but is refused for url and headers.
  auto full = read_egress_request(
      R"({"url":"https://h/","method":"post","headers":{"B":"1","a":"2","B":"3"},"body":null,"credential":null,)"
      R"("timeout":[1,{"x":2}],"response_mode":"artifact"})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->url, "https://h/");
  EXPECT_EQ(full->headers, (std::map<std::string, std::string>{{"B", "3"}, {"a", "2"}}));
  EXPECT_FALSE(full->body);
  EXPECT_FALSE(full->credential);
  EXPECT_EQ(full->response_mode, "artifact");
  auto empty = read_egress_request("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->method, "");

  const char* bad[] = {
      "",
      R"({"url":"x"}x)",
      R"({"url":"a","url":"b"})",
      R"({"body":{"a":1}})",
      R"({"headers":5})",
      R"({"headers":null})",
      R"({"url":null})",
      R"({"headers":{"a":1}})",
      "[]",
  };
  for (const char* text : bad) EXPECT_FALSE(read_egress_request(text)) << text;
  auto dup = read_egress_request(R"({"url":"a","url":"b"})");
  EXPECT_TRUE(dup.error().to_string().starts_with("duplicate field `url`")) << dup.error().to_string();
}

TEST(RequestDoc, BlobRequestReading) {
  EXPECT_EQ(read_blob_request("{}")->uri, "");
  // Unknown members are skipped, and the short digest comes back unchanged.
  EXPECT_EQ(read_blob_request(R"({"uri":"cas://sha256:00","x":1})")->uri, "cas://sha256:00");
  EXPECT_FALSE(read_blob_request("nope"));
  EXPECT_FALSE(read_blob_request(R"({"uri":1})"));
}

TEST(WireResponse, FramingIsExact) {
  EXPECT_EQ(plain_error("body too large"), R"({"error":"body too large"})");
  EXPECT_EQ(coded_error("RUN-E022", "x \"y\""), R"({"code":"RUN-E022","error":"x \"y\""})");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    Connection conn(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(respond(conn, 413, R"({"error":"body too large"})"));
  }
  char buf[512];
  ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // The reason phrase is empty, yet the space after 413 stays; 26 is the body's byte count.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "HTTP/1.1 413 \r\nContent-Type: application/json\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
            R"({"error":"body too large"})");
  ::close(fds[1]);
}

}  // namespace
}  // namespace kelno::run::broker
