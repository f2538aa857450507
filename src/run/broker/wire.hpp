#pragma once
// The bytes on a broker connection. One request per connection, no
// keep-alive, no chunked coding, JSON bodies only (raw bytes only on a
// successful blob read). A request that cannot be read is closed without an
// answer.
//
// Request:  <method> SP <path> SP <version> LF       (only the path is used)
//           header lines up to the first blank one   (Content-Length and
//                                                      X-Kelno-Egress-Token)
//           exactly Content-Length body bytes
// Response: "HTTP/1.1 <status> \r\nContent-Type: application/json\r\n"
//           "Content-Length: <n>\r\nConnection: close\r\n\r\n" <body>
//
// Limits: the request line and each header line at most 8 KiB, at most 100
// header lines, the body at most 1 MiB, and the whole request within 30 s of
// the connection being accepted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelno::run::broker {

inline constexpr std::uint64_t kMaxRequestBody = 1048576;
inline constexpr std::size_t kMaxHeadLine = 8192;
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::chrono::seconds kRequestDeadline{30};

// One accepted connection: owns the socket and reads through an 8 KiB
// buffer under the request's deadline. A read also ends once `stop` is set,
// so a stalled sender cannot hold up the broker's end.
class Connection {
 public:
  Connection(int fd, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One line without its line feed; none at end of stream before any byte.
  // An error for a read failure, the deadline, or a line over the cap.
  std::expected<std::optional<std::string>, std::error_code> read_line(std::size_t cap);
  // Exactly n bytes; an error for a read failure or an early end.
  std::expected<std::string, std::error_code> read_exact(std::uint64_t n);
  // Writes every byte, retrying interrupted writes.
  std::expected<void, std::error_code> write_all(std::string_view bytes);

 private:
  std::expected<std::size_t, std::error_code> fill();

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  const std::atomic<bool>* stop_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

struct RequestHead {
  std::string path = "/";
  std::optional<std::string> token;
  std::uint64_t content_length = 0;

  bool blob_route() const { return path.starts_with("/blob"); }
};

// The request line and headers; an error ends the connection unanswered.
std::expected<RequestHead, std::error_code> read_head(Connection& conn);
// Reads and drops up to 1 MiB of body, ignoring errors.
void drain_body(Connection& conn, std::uint64_t length);
// A JSON answer.
std::expected<void, std::error_code> respond(Connection& conn, std::uint16_t status, std::string_view body);
// A raw blob answer.
std::expected<void, std::error_code> respond_octets(Connection& conn, std::string_view bytes);

// {"error": message}
std::string plain_error(std::string_view message);
// {"code": code, "error": message}
std::string coded_error(std::string_view code, std::string_view message);

}  // namespace kelno::run::broker
