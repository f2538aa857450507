#pragma once
// The model clients' HTTP transport: one easy handle per request (nothing
// is pooled or shared between calls), POST only, http and https only, no
// redirects, TLS peers and host names verified, no signals.
//
// Time limits are kept apart: connecting, waiting for the response head,
// and then the body, judged by a progress callback so that a slow head and
// a slow body are told apart. A streamed body may not fall silent for
// longer than its idle limit. Over all of them, every exchange ends at its
// overall limit whatever the peer sends (a keep-alive comment or a trickle
// of data extends nothing), and earlier at a caller's deadline or when the
// caller's stop flag is raised from another thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelno::llm::http {

inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kOverallLimit{600'000};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Limits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds head{120'000};
  // The whole body after the head; none for streams.
  std::optional<std::chrono::milliseconds> body{std::chrono::milliseconds{120'000}};
  // The longest silence inside the body; none for whole reads.
  std::optional<std::chrono::milliseconds> idle;
  std::size_t max_body = kMaxBodyBytes;
  // The whole exchange, from the first connection attempt to the last byte.
  std::chrono::milliseconds overall{kOverallLimit};

  static Limits whole() { return {}; }
  static Limits stream() {
    Limits l;
    l.body.reset();
    l.idle = std::chrono::milliseconds{120'000};
    return l;
  }
};

enum class FailureKind : std::uint8_t {
  Transport,  // name resolution, connection, TLS, sending, a time limit
  Read,       // the body could not be read: invalid UTF-8, cut
  TooLarge,   // the body is over the cap: asking again fetches it again
  Stopped,    // the caller's deadline passed or its stop flag was raised
};

// What ends one exchange early, set by its caller for that exchange alone.
struct Stop {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Raised by another thread; read at least about once a second.
  const std::atomic<bool>* flag = nullptr;
};

// `message` is the client's error text alone; callers prefix the URL.
struct Failure {
  FailureKind kind;
  std::string message;
};

struct Response {
  long status = 0;
  std::string body;
};

// Content-Type application/json first, then `headers` in order. The whole
// body is read (at most `limits.max_body` bytes) whatever the status.
std::expected<Response, Failure> post(const std::string& url, const Headers& headers, std::string_view body,
                                      const Limits& limits = Limits::whole(), const Stop& stop = {});

// Streamed reply. A 2xx body goes to `on_line` line by line as it arrives
// (line feed and a carriage return before it removed, each line valid
// UTF-8); `on_line` returns false to stop reading. Any other status is read
// whole (at most `limits.max_body` bytes) into the result's body, for the
// caller to classify. The callback runs on the calling thread.
struct StreamEnd {
  long status = 0;
  std::string error_body;  // only for a status outside 2xx
};
std::expected<StreamEnd, Failure> post_stream(const std::string& url, const Headers& headers, std::string_view body,
                                              const std::function<bool(std::string_view)>& on_line,
                                              const Limits& limits = Limits::stream(), const Stop& stop = {});

// Splits bytes into lines as they arrive. A line that is not valid UTF-8
// is an error; so is one that would grow beyond `max_line` bytes.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<bool(std::string_view)> on_line, std::size_t max_line = kMaxBodyBytes)
      : on_line_(std::move(on_line)), max_line_(max_line) {}

  enum class Step : std::uint8_t { More, Stop, Bad };
  // Feeds a piece of the body; Stop once the callback asked to stop.
  Step feed(std::string_view bytes);
  // The unterminated last line, if any.
  Step finish();
  const std::string& error() const { return error_; }

 private:
  Step emit(std::string_view line);

  std::function<bool(std::string_view)> on_line_;
  std::size_t max_line_;
  std::string partial_;
  std::string error_;
};

}  // namespace kelno::llm::http
