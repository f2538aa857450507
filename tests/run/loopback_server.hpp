/*
 * Runs a throwaway HTTP server whose accept thread starts one worker thread for each connection. A
 * worker parses the request, stores it under the mutex and only then calls the handler, so a test
 * that has its response will also find the request in requests(). Handlers can run at the same
 * time on several workers and must guard any state they share. Destruction stops the accept thread
 * first, then waits for the workers, and closes the listening socket last.
 */
#pragma once
// A small HTTP server on 127.0.0.1 for tests: it accepts connections on a
// thread of its own, reads one request each (head and Content-Length body),
// records it, and writes whatever the handler returns, then closes. A paced
// handler returns the response in parts, each sent after its pause: a slow
// upstream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <stdexcept>
#include <vector>

#include "../support/loopback_port.hpp"

namespace kelno::test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-cased names, last value kept
  std::vector<std::pair<std::string, std::string>> header_list;  // as received
  std::string body;
};

// The pause comes before the bytes, so a pause on the first part delays the start of the response.
struct PacedPart {
  std::chrono::milliseconds pause;
  std::string bytes;
};

// Builds a whole response.
inline std::string http_response(int status, std::string_view body,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  bool has_type = false;
  for (auto& [n, v] : headers) {
    out += n + ": " + v + "\r\n";
    // The comparison is exact: only a header spelled Content-Type replaces the text/plain default.
    if (n == "Content-Type") has_type = true;
  }
  if (!has_type) out += "Content-Type: text/plain\r\n";
  // The length counts bytes, and Connection: close matches the server, which answers one request
  // per connection.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

class LoopbackServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;
  using PacedHandler = std::function<std::vector<PacedPart>(const SeenRequest&)>;

  // Wraps a plain handler as a paced one that returns a single part with no pause, so serve() has
  // only one path.
  explicit LoopbackServer(Handler handler)
      : LoopbackServer(PacedHandler([handler = std::move(handler)](const SeenRequest& r) {
          return std::vector<PacedPart>{{std::chrono::milliseconds(0), handler(r)}};
        })) {}
  explicit LoopbackServer(PacedHandler handler) : handler_(std::move(handler)) {
    auto listener = listen_loopback(64);
    // Thrown before the thread starts, so there is nothing to join when construction fails.
    if (!listener) throw std::runtime_error(listener.error());
    fd_ = listener->fd;
    port_ = listener->port;
    // Started last, because loop() reads fd_ and the workers use handler_.
    thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    // Once the accept thread has ended, nothing adds to workers_ any more, so the loop below can
    // walk it without a lock. Each join waits for its handler and for whatever pauses remain.
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy made under the lock, so the caller can read it while workers go on recording.
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is limited to 5 ms so that stop_ is looked at regularly; a bare accept would
      // block the destructor until another client came.
      if (::poll(&p, 1, 5) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string data;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    // The head may arrive in several pieces, so the whole buffer is searched again after each one.
    // A peer that closes before the blank line leaves no record.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    SeenRequest req;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    // For "GET /a HTTP/1.1" the first space is at 3, so t0 is 4; the next space is at 6, which
    // gives the two characters "/a".
    std::size_t t0 = first.find(' ') + 1;
    req.target = first.substr(t0, first.find(' ', t0) - t0);
    std::size_t length = 0;
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      // The head was cut before the blank line, so its last header has no line end of its own.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Stored before the name is lower-cased, which keeps the sender's spelling here and the
        // folded name in the map.
        req.header_list.emplace_back(name, value);
        // The cast to unsigned char matters: tolower is undefined for a negative char.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        req.headers[name] = value;
        if (name == "content-length") length = std::stoul(value);
      }
      pos = e + 2;
    }
    // Body bytes that came along with the head are already in data; the 4 skips the blank line's
    // "\r\n\r\n".
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // If the peer stops early, the request is still recorded with the part of the body that
      // arrived.
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    // Called without the lock, so a slow handler does not hold up other workers or requests().
    for (const PacedPart& part : handler_(req)) {
      std::this_thread::sleep_for(part.pause);
      std::string_view rest = part.bytes;
      while (!rest.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error; without it SIGPIPE would end the test process.
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  PacedHandler handler_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the accept thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by the accept thread only, joined at the end
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace kelno::test
