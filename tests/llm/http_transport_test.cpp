/*
 * Checks the HTTP client against a scripted server on the local machine, and the LineSplitter that
 * cuts a byte stream into text lines. Two calls are covered: post reads a whole body, and
 * post_stream hands lines to a callback that can end the stream by returning false. Most of the
 * cases are about how an exchange ends: by the callback, by a time limit, by the caller's deadline
 * or flag, or by the body cap. The failure kind tells these apart, with Stopped for the caller's
 * own ends and Transport for time limits and connection trouble.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "llm/http/transport.hpp"
#include "llm/support/scripted_server.hpp"

namespace kelno::llm::http {
namespace {

using testing::ScriptedReply;
using testing::ScriptedServer;
using namespace std::chrono_literals;

// Feeds the pieces in order until the splitter reports something other than More. finish() is
// called just when the input ran out normally, because it is what delivers a last line without a
// line feed, such as "tail" below.
std::vector<std::string> split(const std::vector<std::string>& pieces, LineSplitter::Step* last = nullptr) {
  std::vector<std::string> lines;
  LineSplitter s([&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  LineSplitter::Step step = LineSplitter::Step::More;
  for (const auto& p : pieces) {
    step = s.feed(p);
    if (step != LineSplitter::Step::More) break;
  }
  if (step == LineSplitter::Step::More) step = s.finish();
  if (last) *last = step;
  return lines;
}

TEST(LineSplitter, LinesAcrossPieces) {
  using V = std::vector<std::string>;
  // A line may span pieces: "b" ends one and "c\r\n" starts the next, giving "bc" with the
  // carriage return removed. Blank lines are delivered too.
  EXPECT_EQ(split({"a\nb", "c\r\n", "\n", "tail"}), (V{"a", "bc", "", "tail"}));
  EXPECT_EQ(split({"data: {\"x\"", ":1}\n"}), (V{"data: {\"x\":1}"}));
  EXPECT_EQ(split({"\r\n\r\n"}), (V{"", ""}));
  LineSplitter::Step step;
  // The byte 0xff cannot occur in UTF-8, so its line is withheld and the step becomes Bad. Lines
  // delivered before it stay delivered.
  EXPECT_EQ(split({"ok\n", "bad \xff\n", "never\n"}, &step), (V{"ok"}));
  EXPECT_EQ(step, LineSplitter::Step::Bad);
}

TEST(LineSplitter, StopsWhenAsked) {
  int seen = 0;
  // The callback returns false on the second line, so "3" is not delivered although it came in the
  // same piece.
  LineSplitter s([&](std::string_view) { return ++seen < 2; });
  EXPECT_EQ(s.feed("1\n2\n3\n"), LineSplitter::Step::Stop);
  EXPECT_EQ(seen, 2);
}

TEST(HttpTransport, StreamDeliversLinesAsTheyArrive) {
  ScriptedReply r = ScriptedReply::lines({"one", "two", "three"});
  r.pause = 30ms;
  ScriptedServer server({r});
  std::vector<std::string> got;
  auto end = post_stream(server.base() + "/s", {{"x-h", "v"}}, "{}", [&](std::string_view l) {
    got.emplace_back(l);
    // The line that ends the stream has already been collected, so "two" is in the result and
    // "three" is not. An end asked for by the callback counts as success.
    return l != "two";
  });
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(end->status, 200);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(server.requests()[0].header("x-h"), "v");
  EXPECT_EQ(server.requests()[0].header("content-type"), "application/json");
}

TEST(HttpTransport, ErrorStatusOfAStreamIsReadWhole) {
  ScriptedServer server({ScriptedReply::json(R"({"error":{"code":"x"}})", 503)});
  int lines = 0;
  // With an error status the body goes to error_body and the callback stays unused; it counts its
  // calls to prove that.
  auto end = post_stream(server.base(), {}, "{}", [&](std::string_view) { return ++lines > 0; });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 503);
  EXPECT_EQ(end->error_body, R"({"error":{"code":"x"}})");
  EXPECT_EQ(lines, 0);
}

TEST(HttpTransport, TimeLimitsAreTransportFailures) {
  Limits head = Limits::whole();
  // The server waits 2500 ms before its head, well past this limit, so the head limit is what ends
  // the call. The second half does the same with the idle limit and a long pause between lines.
  head.head = 300ms;
  ScriptedReply slow_head = ScriptedReply::json("{}");
  slow_head.before_head = 2500ms;
  ScriptedServer s1({slow_head});
  auto r1 = post(s1.base(), {}, "{}", head);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind, FailureKind::Transport);
  EXPECT_EQ(r1.error().message, "no response head within 300 ms");

  Limits idle = Limits::stream();
  idle.idle = 300ms;
  ScriptedReply silent = ScriptedReply::lines({"a", "b"});
  silent.pause = 2500ms;
  ScriptedServer s2({silent});
  auto r2 = post_stream(s2.base(), {}, "{}", [](std::string_view) { return true; }, idle);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, FailureKind::Transport);
  EXPECT_EQ(r2.error().message, "no data for 300 ms");
}

// Peers that keep an exchange open without ever finishing it, for far
// longer than any limit below: comment lines, data chunks, or a head and
// then silence.
ScriptedReply never_finishing(std::string_view line) {
  // 400 pieces with 25 ms between them last about 10 seconds.
  ScriptedReply r = ScriptedReply::lines(std::vector<std::string>(400, std::string(line)));
  // Empty pieces put no bytes on the wire, which gives the head followed by silence.
  if (line.empty()) r.pieces.assign(400, "");
  r.pause = 25ms;
  return r;
}

// Each end no byte from the peer moves: the overall limit (which comments
// and data do not extend, though each resets the idle limit), the caller's
// deadline and its stop flag, for a stream and for a whole read alike.
TEST(HttpTransport, NoPeerExtendsTheEndsOfAnExchange) {
  struct Case {
    const char* name;
    std::string_view line;
    bool stream;
    // An unset field leaves that way of ending unused, and each row sets just one of the three, so
    // the expected message names its cause.
    std::optional<std::chrono::milliseconds> overall, deadline, flag_after;
    FailureKind kind;
    std::string message_start;
  };
  constexpr std::string_view kKeepAlive = ": keepalive";
  constexpr std::string_view kData = R"(data: {"choices":[{"index":0,"delta":{"content":"x"}}]})";
  const std::string overall = "no complete answer within 400 ms";
  const std::string deadline = "stopped at the caller's deadline after ";
  const std::string flag = "stopped by the caller";
  const std::vector<Case> cases{
      {"overall, keep-alive stream", kKeepAlive, true, 400ms, {}, {}, FailureKind::Transport, overall},
      {"overall, data stream", kData, true, 400ms, {}, {}, FailureKind::Transport, overall},
      {"overall, silent stream", "", true, 400ms, {}, {}, FailureKind::Transport, overall},
      {"overall, trickled body", kKeepAlive, false, 400ms, {}, {}, FailureKind::Transport, overall},
      {"overall, head and no body", "", false, 400ms, {}, {}, FailureKind::Transport, overall},
      {"deadline, keep-alive stream", kKeepAlive, true, {}, 400ms, {}, FailureKind::Stopped, deadline},
      {"deadline, data stream", kData, true, {}, 400ms, {}, FailureKind::Stopped, deadline},
      {"deadline, head and no body", "", false, {}, 400ms, {}, FailureKind::Stopped, deadline},
      {"flag, keep-alive stream", kKeepAlive, true, {}, {}, 300ms, FailureKind::Stopped, flag},
      {"flag, data stream", kData, true, {}, {}, 300ms, FailureKind::Stopped, flag},
      {"flag, head and no body", "", false, {}, {}, 300ms, FailureKind::Stopped, flag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({never_finishing(c.line)});
    Limits limits = c.stream ? Limits::stream() : Limits::whole();
    if (c.overall) limits.overall = *c.overall;
    std::atomic<bool> raised{false};
    Stop stop;
    stop.flag = &raised;
    const auto began = std::chrono::steady_clock::now();
    // The deadline is a point in time, not a duration, so it is counted from the moment just
    // before the call.
    if (c.deadline) stop.deadline = began + *c.deadline;
    std::thread raiser;
    // The flag is raised from a second thread because this one is blocked inside the exchange.
    if (c.flag_after) raiser = std::thread([&] {
      std::this_thread::sleep_for(*c.flag_after);
      raised = true;
    });
    // Both calls return different types, so the error is copied out here and the checks below
    // serve both.
    std::optional<Failure> failed;
    if (c.stream) {
      auto end = post_stream(server.base(), {}, "{}", [](std::string_view) { return true; }, limits, stop);
      if (!end) failed = end.error();
    } else {
      auto reply = post(server.base(), {}, "{}", limits, stop);
      if (!reply) failed = reply.error();
    }
    // The time is taken before the join, so that waiting for the raiser does not count towards the
    // exchange.
    const auto took = std::chrono::steady_clock::now() - began;
    // The join must come before the ASSERT: a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the process.
    if (raiser.joinable()) raiser.join();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, c.kind);
    // The deadline message goes on after this start, so the whole text is not compared.
    EXPECT_TRUE(failed->message.starts_with(c.message_start)) << failed->message;
    // The bound is loose for slow machines yet far below the roughly 10 seconds the peer would
    // need to run out of pieces.
    EXPECT_LT(took, 3s);
  }
}

TEST(HttpTransport, WholeBodyCapAndRefusedConnection) {
  Limits small = Limits::whole();
  small.max_body = 16;
  // The body is 17 bytes, one more than the cap, and the call fails instead of returning a cut
  // body.
  ScriptedServer server({ScriptedReply::json(std::string(17, 'x'))});
  auto r = post(server.base(), {}, "{}", small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::TooLarge);
  EXPECT_EQ(r.error().message, "response body exceeds 16 bytes");

  // This relies on nothing listening on port 9 of the local machine.
  auto refused = post("http://127.0.0.1:9/", {}, "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::Transport);

  auto scheme = post("ftp://127.0.0.1/", {}, "{}");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().kind, FailureKind::Transport);
}

}  // namespace
}  // namespace kelno::llm::http
