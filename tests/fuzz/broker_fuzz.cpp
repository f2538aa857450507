// The broker's HTTP exchange. The input is a request as a caller's socket
// would send it, then (after a line holding only "===") an upstream answer:
// its Location header on the first line and its body after. The request is
// read through a real socket pair, its body as the JSON document of its
// route; the answer through the functions applied to every upstream reply.
// What each reader read is written down for each kept input.
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "run/broker/dispatch.hpp"
#include "run/broker/request_doc.hpp"
#include "run/broker/wire.hpp"
#include "run/egress/egress_policy.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

constexpr std::string_view kSecret = "kq9-secret-token-7f3e";

void read_request(std::string_view bytes) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  // The whole request fits the socket's buffer, so one write never waits.
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fds[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  {
    run::broker::Connection conn(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (const auto head = run::broker::read_head(conn)) {
      fuzz::answer("head " + head->path + " token " + head->token.value_or("-") + " length " +
                   std::to_string(head->content_length));
      if (head->content_length <= bytes.size()) {
        if (const auto body = conn.read_exact(head->content_length)) {
          if (head->blob_route()) {
            const auto blob = run::broker::read_blob_request(*body);
            fuzz::answer(blob ? "blob " + blob->uri : "blob refused");
          } else if (const auto r = run::broker::read_egress_request(*body)) {
            std::string headers;
            for (const auto& [name, value] : r->headers) headers += name + "=" + value + ";";
            fuzz::answer("egress " + r->method + " " + r->url + " headers " + headers + " body " + r->body.value_or("-") +
                         " ref " + r->body_ref.value_or("-") + " type " + r->content_type.value_or("-") + " credential " +
                         r->credential.value_or("-") + " mode " + r->response_mode.value_or("-"));
          } else {
            fuzz::answer("egress refused");
          }
        }
      } else {
        run::broker::drain_body(conn, head->content_length);
      }
      (void)run::broker::respond(conn, 400, run::broker::coded_error("X", head->path));
    }
  }
  close(fds[1]);
}

void read_answer(std::string_view answer) {
  const auto [location, body] = fuzz::split_once(answer, "\n");
  constexpr std::string_view kBase = "https://api.example.com/v1/items?page=2";
  const auto next = run::egress::resolve_location(kBase, location);
  fuzz::answer("location " + (next ? *next : std::string("refused")));
  if (next) {
    // The scheme as the Location wrote it, in any case.
    std::string scheme = next->substr(0, next->find("://"));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(scheme == "http" || scheme == "https");
    for (const char c : *next) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    (void)run::egress::same_origin(kBase, *next);
    (void)run::egress::is_private_destination(*next);
  }
  (void)run::broker::media_type_of(std::string(location));
  (void)run::broker::utf8_error(body);
  const run::broker::HeaderList credentials = {{"Authorization", "Bearer " + std::string(kSecret)},
                                               {"X-Api-Key", std::string(kSecret)}};
  const std::string scrubbed = run::broker::scrub_reflected(std::string(body), credentials);
  FUZZ_CHECK(scrubbed.find(kSecret) == std::string::npos);
  fuzz::answer("scrubbed " + scrubbed);
  fuzz::answer("scrubbed " + scrubbed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 32768) return 0;
  const auto [request, answer] = fuzz::split_once(fuzz::as_text(data, size), "\n===\n");
  read_request(request);
  read_answer(answer);
  return 0;
}
