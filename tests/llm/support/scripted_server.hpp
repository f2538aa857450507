/*
 * A single background thread accepts connections one at a time, parses each request, stores it and
 * writes the next reply. The socket is already listening when the constructor returns, so base()
 * can be handed to a client at once. A request is stored before its answer is sent, so a client
 * that has its reply will find the request in requests(). Destruction sets the stop flag, joins
 * the thread and only then closes the socket.
 */
#pragma once
// A loopback HTTP server for the provider clients' tests. It answers one
// scripted reply per connection, in order (the last one repeats), records
// every request it receives, and can send a body whole or piece by piece
// with pauses, so streamed replies arrive split as a test needs them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <stdexcept>
#include <vector>

#include "../../support/loopback_port.hpp"

namespace kelno::llm::testing {

// One entry of the script. A body in several pieces, or with a pause set, carries no length, and
// the client learns its end from the closed connection.
struct ScriptedReply {
  int status = 200;
  std::string content_type = "application/json";
  // Sent in order; with no pauses a body with one piece carries a length.
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause{0};  // between pieces
  // Waited after the request has been read and before the status line goes out.
  std::chrono::milliseconds before_head{0};

  static ScriptedReply json(std::string body, int status = 200) {
    ScriptedReply r;
    r.status = status;
    r.pieces.push_back(std::move(body));
    return r;
  }
  // One piece per line, each ending in a line feed.
  static ScriptedReply lines(const std::vector<std::string>& lines, std::string content_type = "text/event-stream") {
    ScriptedReply r;
    r.content_type = std::move(content_type);
    for (const auto& l : lines) r.pieces.push_back(l + "\n");
    return r;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercased, in order
  std::string body;

  // The comparison is exact and the stored names are lowercased, so pass a lowercase name. The
  // first match wins, and an absent header gives the same empty string as an empty one.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
};

// The thread captures this, so the object must stay where it is and is not copyable. Only
// requests_ is shared for both reading and writing, under mutex_; the script does not change once
// the thread runs.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<ScriptedReply> script) : script_(std::move(script)) {
    auto listener = kelno::test::listen_loopback(16);
    if (!listener) throw std::runtime_error(listener.error());
    fd_ = listener->fd;
    port_ = listener->port;
    thread_ = std::thread([this] { serve(); });
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    // The thread looks at the flag between polls, so the join may wait for the answer in progress.
    // Closing the socket before the join would leave serve() polling a descriptor that is no
    // longer its own.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    std::size_t served = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit is what lets the loop notice stop_ when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      RecordedRequest req;
      // A connection that breaks off before its request is complete is not recorded and uses up no
      // reply.
      if (read_request(conn, req)) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(req);
        }
        // With three replies, served runs 0, 1, 2 and the index then stays at 2. The empty script
        // is handled first because size() - 1 would wrap around at zero; it answers 200 with no
        // body.
        const ScriptedReply& reply = script_.empty() ? empty_ : script_[std::min(served, script_.size() - 1)];
        ++served;
        answer(conn, reply);
      }
      ::close(conn);
    }
  }

  static bool read_request(int conn, RecordedRequest& req) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    // TCP keeps no message boundaries, so the head may take several reads, and the last read may
    // already hold the start of the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    std::size_t at = head.find("\r\n");
    const std::string first = head.substr(0, at);
    req.method = first.substr(0, first.find(' '));
    // For "POST /v1/messages HTTP/1.1", p1 is 5 and the next space is at 17, which gives the 12
    // characters of the path.
    const std::size_t p1 = first.find(' ') + 1;
    req.path = first.substr(p1, first.find(' ', p1) - p1);
    std::size_t length = 0;
    // Here at points to the line break before the header to be read, so at + 2 is its first
    // character. The last header has no break after it within head; next is then npos and the loop
    // ends.
    while (at != std::string::npos && at < head.size()) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    // Keeps body bytes that came with the head, then reads on up to content-length. Without that
    // header length stays 0 and nothing more is read.
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  static void send_all(int conn, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a client that has hung up show as a failed send instead of a SIGPIPE
      // that would end the test process. A send may take only part of the data, hence the loop.
      const ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void answer(int conn, const ScriptedReply& reply) {
    if (reply.before_head.count() > 0) std::this_thread::sleep_for(reply.before_head);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Type: " + reply.content_type +
                       "\r\nConnection: close\r\n";
    const bool whole = reply.pieces.size() == 1 && reply.pause.count() == 0;
    if (whole) head += "Content-Length: " + std::to_string(reply.pieces[0].size()) + "\r\n";
    head += "\r\n";
    send_all(conn, head);
    // Checking stop_ between pieces lets the destructor cut a long paused body short after at most
    // the current pause and send.
    for (std::size_t i = 0; i < reply.pieces.size() && !stop_; ++i) {
      if (i > 0 && reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
      send_all(conn, reply.pieces[i]);
    }
  }

  std::vector<ScriptedReply> script_;
  ScriptedReply empty_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace kelno::llm::testing
