/*
 * Reads one request from a socket and writes its answer, with buffering, size caps and a deadline
 * on the reads. read_head pulls the request line and headers through read_line, which may already
 * have buffered the start of the body, so the body has to be read from the same Connection with
 * read_exact or drain_body. Both readers share buffer_ and pos_, where pos_ marks the first unread
 * byte, and both get more bytes from fill. The respond functions build a head and send it through
 * write_all, which does not touch that buffer.
 */
#include "run/broker/wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/json/json_writer.hpp"

namespace kelno::run::broker {
namespace {

// Bounds a single recv, not buffer_, which grows while a line is still incomplete.
constexpr std::size_t kBuffer = 8192;

// Changes only A to Z, whatever the locale, and keeps the length and all other bytes.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Unsigned decimal with an optional "+"; anything else counts as 0.
std::uint64_t parse_length(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and is accepted, while a 6 makes the whole value 0.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

Connection::Connection(int fd, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop)
    : fd_(fd), deadline_(deadline), stop_(stop) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// Appends what one successful recv delivers and returns its byte count, with 0 meaning end of
// stream. Consumed bytes are dropped first, so any offset into buffer_ that a caller held before
// the call is stale afterwards.
std::expected<std::size_t, std::error_code> Connection::fill() {
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // The cast rounds towards zero, so less than a whole millisecond left already counts as timed
    // out.
    if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    if (stop_ != nullptr && stop_->load()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    pollfd p{fd_, POLLIN, 0};
    // Waiting in slices of at most 50 ms lets the loop look at the stop flag again soon. With
    // 30000 ms left it waits 50, with 12 left it waits 12.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (ready == 0) continue;
    char chunk[kBuffer];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) {
      // Readiness from poll does not guarantee data, so EAGAIN goes back to waiting under the same
      // deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

// The cap counts the bytes before the line feed, including a carriage return, which stays in the
// returned line. A line of exactly cap bytes passes.
std::expected<std::optional<std::string>, std::error_code> Connection::read_line(std::size_t cap) {
  std::size_t scanned = pos_;
  for (;;) {
    std::size_t lf = buffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      if (lf - pos_ > cap) return std::unexpected(std::make_error_code(std::errc::message_size));
      std::string line = buffer_.substr(pos_, lf - pos_);
      pos_ = lf + 1;
      return line;
    }
    // Refusing here, before more is read, keeps a sender that never ends its line from growing the
    // buffer without limit.
    if (buffer_.size() - pos_ > cap) return std::unexpected(std::make_error_code(std::errc::message_size));
    std::size_t held = buffer_.size() - pos_;
    auto n = fill();
    if (!n) return std::unexpected(n.error());
    // The search resumes where it stopped: with pos_ at 10 and 25 bytes buffered, 15 were unread,
    // and after the move the new bytes begin at index 15.
    scanned = held;  // fill() moved the unread bytes to the front
    if (*n == 0) {
      if (buffer_.empty()) return std::optional<std::string>{};
      // At end of stream an unterminated rest counts as the last line. fill() has already set pos_
      // to 0, so the whole buffer is that line.
      std::string line = std::move(buffer_);
      buffer_.clear();
      return line;
    }
  }
}

std::expected<std::string, std::error_code> Connection::read_exact(std::uint64_t n) {
  std::string out;
  // The full n is reserved before a byte arrives, so a length taken from a request needs a bound
  // first, as drain_body applies.
  out.reserve(static_cast<std::size_t>(n));
  while (out.size() < n) {
    // Buffered bytes go first, since reading the headers may have taken in part of the body. Bytes
    // beyond n stay buffered.
    if (pos_ < buffer_.size()) {
      std::size_t take = std::min<std::size_t>(buffer_.size() - pos_, static_cast<std::size_t>(n - out.size()));
      out.append(buffer_, pos_, take);
      pos_ += take;
      continue;
    }
    auto got = fill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(std::make_error_code(std::errc::connection_aborted));
  }
  return out;
}

std::expected<void, std::error_code> Connection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return where SIGPIPE could end the process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Lines are consumed up to and including the blank one, leaving the connection at the first body
// byte. A request line with fewer than two words keeps the default path "/".
std::expected<RequestHead, std::error_code> read_head(Connection& conn) {
  RequestHead head;
  auto line = conn.read_line(kMaxHeadLine);
  if (!line) return std::unexpected(line.error());
  if (*line) {
    std::string_view rest = **line;
    // The second whitespace-separated word is the path.
    auto word = [&rest]() -> std::optional<std::string_view> {
      while (!rest.empty() && ascii_space(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) return std::nullopt;
      std::size_t end = 0;
      while (end < rest.size() && !ascii_space(rest[end])) ++end;
      std::string_view w = rest.substr(0, end);
      rest.remove_prefix(end);
      return w;
    };
    // Skips the method; the call is needed only to move rest past it.
    word();
    if (auto path = word()) head.path = std::string(*path);
  }
  for (std::size_t count = 0;; ++count) {
    if (count == kMaxHeaderLines) return std::unexpected(std::make_error_code(std::errc::message_size));
    auto header = conn.read_line(kMaxHeadLine);
    if (!header) return std::unexpected(header.error());
    // Trimming makes a lone carriage return count as blank, so both CRLF and bare LF line ends
    // work.
    if (!*header || trim(**header).empty()) break;
    const std::string& text = **header;
    // The lowered copy serves to match names in any case. The token is cut from the original text
    // because its own case matters. When a header is repeated, the last one wins.
    std::string lower = ascii_lower(text);
    constexpr std::string_view kLength = "content-length:";
    constexpr std::string_view kToken = "x-kelno-egress-token:";
    if (lower.starts_with(kLength)) {
      head.content_length = parse_length(trim(std::string_view(lower).substr(kLength.size())));
    } else if (lower.starts_with(kToken)) {
      head.token = std::string(trim(std::string_view(text).substr(text.find(':') + 1)));
    }
  }
  return head;
}

// Length may be any 64-bit value from the request, so it is clamped before read_exact reserves it:
// 5000000 reads 1048576 bytes and leaves the rest unread.
void drain_body(Connection& conn, std::uint64_t length) {
  (void)conn.read_exact(std::min<std::uint64_t>(length, kMaxRequestBody));
}

std::expected<void, std::error_code> respond(Connection& conn, std::uint16_t status, std::string_view body) {
  // The reason phrase is empty, but the space after the status stays because the status line's
  // format requires it.
  std::string head = "HTTP/1.1 " + std::to_string(status) +
                     " \r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  // One write for head and body: a small answer leaves in one segment.
  head.append(body);
  return conn.write_all(head);
}

// Head and bytes go out separately, which avoids copying a large blob into the head string. If the
// head fails, the bytes are not sent.
std::expected<void, std::error_code> respond_octets(Connection& conn, std::string_view bytes) {
  std::string head = "HTTP/1.1 200 \r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(bytes.size()) + "\r\nConnection: close\r\n\r\n";
  if (auto w = conn.write_all(head); !w) return w;
  return conn.write_all(bytes);
}

std::string plain_error(std::string_view message) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object().key("error").string(message).end_object();
  return out;
}

std::string coded_error(std::string_view code, std::string_view message) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object().key("code").string(code).key("error").string(message).end_object();
  return out;
}

}  // namespace kelno::run::broker
