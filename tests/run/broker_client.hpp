#pragma once
// A raw client for broker tests: sends bytes on a fresh loopback connection
// and reads the whole answer until the broker closes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace kelno::test {

struct Answer {
  int status = 0;  // 0: closed without an answer
  std::string head;
  std::string body;
};

inline int port_of(std::string_view url) { return std::stoi(std::string(url.substr(url.rfind(':') + 1))); }

inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline Answer send_raw(int port, std::string_view bytes) {
  Answer answer;
  int fd = connect_loopback(port);
  if (fd < 0) return answer;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return answer;
  answer.status = std::stoi(all.substr(9, 3));
  answer.head = all.substr(0, end + 4);
  answer.body = all.substr(end + 4);
  return answer;
}

// One request with a JSON body to `path`, carrying the token when given.
inline Answer broker_call(std::string_view broker_url, std::string_view token, std::string_view body,
                          std::string_view path = "/") {
  std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n";
  if (!token.empty()) req += "X-Kelno-Egress-Token: " + std::string(token) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return send_raw(port_of(broker_url), req);
}

}  // namespace kelno::test
