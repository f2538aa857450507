#pragma once
// A loopback provider that never finishes an answer: it sends a response
// head and then, until the client hangs up, one piece at a time (a stream's
// keep-alive, or nothing at all after a head that promises a body). So that
// a client that never goes fails its test rather than hanging it, an answer
// gives up after a minute. It listens on a port below 32768.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "../../support/loopback_port.hpp"

namespace kelno::llm::testing {

class StallingServer {
 public:
  static constexpr std::chrono::seconds kGiveUp{60};

  // `head_fields` go into the head after the status line; `piece` is sent
  // every few milliseconds (empty: nothing is sent after the head).
  StallingServer(std::string head_fields, std::string piece)
      : head_fields_(std::move(head_fields)), piece_(std::move(piece)) {
    auto listener = kelno::test::listen_loopback(4);
    if (!listener) throw std::runtime_error(listener.error());
    fd_ = listener->fd;
    port_ = listener->port;
    thread_ = std::thread([this] { serve(); });
  }
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;
  ~StallingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Until the request arrived; false when none came within the give-up
  // (a guard against a hang, which fails the test).
  bool wait_until_asked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGiveUp, [&] { return asked_; });
  }
  // Whether the client ended the answer it asked for (not the give-up):
  // asked once the call is over, so the answer ends at once either way.
  bool client_hung_up() {
    std::unique_lock lock(mutex_);
    if (!asked_) return false;
    changed_.wait(lock, [&] { return ended_; });
    return hung_up_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (read_head(conn)) {
        {
          std::lock_guard lock(mutex_);
          asked_ = true;
        }
        changed_.notify_all();
        const bool hung_up = stall(conn);
        {
          std::lock_guard lock(mutex_);
          hung_up_ = hung_up;
          ended_ = true;
        }
        changed_.notify_all();
      }
      ::close(conn);
    }
  }

  // The request head and as much of its body as has come; the body is not
  // needed.
  static bool read_head(int conn) {
    std::string data;
    char buf[65536];
    while (data.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  static bool send_all(int conn, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // True when the client hung up, false at the give-up or the server's end.
  bool stall(int conn) {
    if (!send_all(conn, "HTTP/1.1 200 OK\r\n" + head_fields_ + "\r\n")) return true;
    const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
    while (!stop_ && std::chrono::steady_clock::now() < give_up) {
      if (!piece_.empty() && !send_all(conn, piece_)) return true;
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 25) > 0) {
        char byte;
        const ssize_t n = ::recv(conn, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
      }
    }
    return false;
  }

  std::string head_fields_;
  std::string piece_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool ended_ = false;
  bool hung_up_ = false;
  std::thread thread_;
};

}  // namespace kelno::llm::testing
