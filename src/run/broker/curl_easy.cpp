/*
 * Wraps a libcurl easy handle so that each exchange starts from the same fixed options and its
 * response lands in a ResponseCapture. The constructor sets those options, the caller then adds
 * headers, a pin if wanted and the capture, and perform() blocks until the transfer ends.
 * Meanwhile libcurl hands each head line to on_header and each piece of body to on_body, and
 * either one ends the transfer by returning 0. The capture belongs to the caller and must outlive
 * perform().
 */
#include "run/broker/curl_easy.hpp"

#include <algorithm>
#include <mutex>

namespace kelno::run::broker {
namespace {

// Counted over all heads of one transfer, since head_bytes is not reset when a new status line
// arrives.
constexpr std::uint64_t kMaxHeadBytes = 256 * 1024;

// Handles may be created on several threads at once, so the process-wide setup runs exactly once,
// before the first curl_easy_init.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* capture = static_cast<ResponseCapture*>(user);
  const std::size_t n = size * count;
  // With a ceiling of 10 and 8 bytes held, room is 3: a 5-byte piece is cut to 3, making 11 and
  // tripping the limit, while a 2-byte piece makes exactly 10 and passes.
  const std::uint64_t room = capture->ceiling + 1 - capture->body.size();
  capture->body.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(n, room)));
  if (capture->body.size() > capture->ceiling) {
    capture->over_ceiling = true;
    return 0;  // ends the transfer with a write error
  }
  return n;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* capture = static_cast<ResponseCapture*>(user);
  const std::size_t n = size * count;
  // An upstream that sends head lines without end is cut off, like an
  // overlong body.
  capture->head_bytes += n;
  if (capture->head_bytes > kMaxHeadBytes) return 0;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    capture->headers.clear();  // a new head (after a 1xx) replaces the last
    std::size_t sp = line.find(' ');
    capture->head_status = 0;
    // "HTTP/1.1 204 No Content" has its first space at 8, so digits are read from 9 to 11 and give
    // 204. A line without a space leaves the status 0.
    std::size_t from = sp == std::string_view::npos ? line.size() : sp + 1;
    for (std::size_t i = from; i < line.size() && i < from + 3 && line[i] >= '0' && line[i] <= '9'; ++i)
      capture->head_status = capture->head_status * 10 + (line[i] - '0');
    return n;
  }
  // The blank line closes a head. A 1xx head leaves head_done unset, because the final head is
  // still to come.
  if (trim_ows(line).empty()) {
    if (capture->head_status >= 200) capture->head_done = std::chrono::steady_clock::now();
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  capture->headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

}  // namespace

std::optional<std::string> ResponseCapture::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

CurlEasy::CurlEasy() {
  global_init();
  handle_ = curl_easy_init();
  // The object stays usable only for ok(), status() and perform(), which reports the failure.
  if (handle_ == nullptr) return;
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty proxy disables every proxy, those named by the environment too.
  curl_easy_setopt(handle_, CURLOPT_PROXY, "");
  curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");
  // A fresh handle per exchange: no connection outlives its call.
  curl_easy_setopt(handle_, CURLOPT_FORBID_REUSE, 1L);
}

CurlEasy::~CurlEasy() {
  // The handle goes first because it still points at both lists, which libcurl does not copy.
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
  if (headers_ != nullptr) curl_slist_free_all(headers_);
  if (resolve_ != nullptr) curl_slist_free_all(resolve_);
}

void CurlEasy::add_header(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    line += ";";
  } else {
    line += ": ";
    line += value;
  }
  // Append returns the list's head, which changes from null on the first call, so the option is
  // set again each time.
  headers_ = curl_slist_append(headers_, line.c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
}

void CurlEasy::capture_into(ResponseCapture& capture) {
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &capture);
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &capture);
}

std::optional<std::string> CurlEasy::perform() {
  if (handle_ == nullptr) return std::string("the HTTP client could not be created");
  // Cleared so that a message from an earlier run is not reported; libcurl may fail without
  // writing one, and then the generic text for the code is used.
  error_[0] = '\0';
  CURLcode code = curl_easy_perform(handle_);
  if (code == CURLE_OK) return std::nullopt;
  std::string text = error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(code));
  return text;
}

long CurlEasy::status() const {
  long status = 0;
  if (handle_ != nullptr) curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

void CurlPin::pin(CurlEasy& easy, std::string_view host, std::uint16_t port, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  std::string entry(host);
  // The entry has the form "host:443:first,second". IPv6 addresses get brackets because their own
  // colons would clash with the separators.
  entry += ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ",";
    const std::string& a = addresses[i];
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  easy.resolve_ = curl_slist_append(easy.resolve_, entry.c_str());
  curl_easy_setopt(easy.handle_, CURLOPT_RESOLVE, easy.resolve_);
}

}  // namespace kelno::run::broker
