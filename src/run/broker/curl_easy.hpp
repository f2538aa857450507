#pragma once
// One libcurl easy handle per exchange, set up the way every outbound call
// of the broker needs it: http and https only, no automatic redirect, no
// proxy taken from the environment (checks and pins apply to the connection
// actually made), no signals, and a body kept up to a ceiling.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelno::run::broker {

// Collects a response: its head lines and its body, stopping the transfer
// once more than `ceiling` body bytes arrived (ceiling + 1 are kept, so an
// overlong body is told apart from one of exactly the ceiling).
struct ResponseCapture {
  std::uint64_t ceiling = 0;
  long head_status = 0;                                        // of the head being read
  std::uint64_t head_bytes = 0;                                // of every head line, 1xx heads too
  std::optional<std::chrono::steady_clock::time_point> head_done;  // when a final (non-1xx) head ended
  std::string body;
  bool over_ceiling = false;
  std::vector<std::pair<std::string, std::string>> headers;  // of the last head, names lower-cased

  // The first value of a header, by its lower-case name.
  std::optional<std::string> header(std::string_view lower_name) const;
};

class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return handle_; }
  bool ok() const { return handle_ != nullptr; }
  // Adds one request header line "Name: value"; a header with an empty
  // value is sent as "Name;" so that it is not dropped.
  void add_header(std::string_view name, std::string_view value);
  // Points the transfer at `capture`.
  void capture_into(ResponseCapture& capture);
  // Runs the exchange; the library's error text on failure.
  std::optional<std::string> perform();
  long status() const;

 private:
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};

  friend class CurlPin;
};

// Pins host:port of a transfer to checked addresses, so the connection goes
// to an address that was tested rather than to a fresh lookup.
class CurlPin {
 public:
  static void pin(CurlEasy& easy, std::string_view host, std::uint16_t port, const std::vector<std::string>& addresses);
};

}  // namespace kelno::run::broker
