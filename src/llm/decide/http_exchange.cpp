#include "llm/decide/http_exchange.hpp"

#include <curl/curl.h>

#include <mutex>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/decimal.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "llm/toolcall/exchange.hpp"

namespace kelno::llm::decide {
namespace {

using core::decide::DecideError;

constexpr std::size_t kMessageChars = 500;

// The process-wide client: one connection cache shared by every request,
// guarded by the locks the library asks for.
class SharedClient {
 public:
  static SharedClient& get() {
    static SharedClient client;
    return client;
  }
  CURLSH* share() const { return share_; }

 private:
  SharedClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static std::mutex& mutex_for(curl_lock_data data) {
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    return locks[static_cast<int>(data) % CURL_LOCK_DATA_LAST];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void*) { mutex_for(data).lock(); }
  static void unlock(CURL*, curl_lock_data data, void*) { mutex_for(data).unlock(); }

  CURLSH* share_ = nullptr;
};

struct Capture {
  std::string body;
  bool over_cap = false;
  std::optional<std::string> retry_after;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  const std::size_t n = size * count;
  if (capture->body.size() + n > kMaxReplyBytes) {
    capture->over_cap = true;
    return 0;  // ends the transfer
  }
  capture->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  constexpr std::string_view kName = "retry-after:";
  if (!capture->retry_after && line.size() >= kName.size()) {
    bool same = true;
    for (std::size_t i = 0; i < kName.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kName[i]) same = false;
    }
    if (same) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      capture->retry_after = std::string(value);
    }
  }
  return n;
}

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::optional<std::string> json_message(const core::Json& value) {
  const core::Json* found = nullptr;
  if (value.is_object()) {
    if (auto e = value.find("error"); e != value.end() && e->is_object() && e->contains("message")) {
      found = &e->at("message");
    } else if (e != value.end() && e->is_string()) {
      found = &*e;
    } else if (auto m = value.find("message"); m != value.end()) {
      found = &*m;
    } else if (auto d = value.find("detail"); d != value.end()) {
      found = &*d;
    }
  }
  if (found != nullptr && found->is_string()) return found->get<std::string>();
  return cloudflare_errors(value);
}

}  // namespace

std::optional<std::uint64_t> parse_retry_after(std::string_view raw) {
  for (char c : raw) {
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  }
  const std::string_view value = core::trim_white_space(raw);
  if (value.empty() || value == "-") return std::nullopt;
  return core::parse_unsigned_decimal(value);
}

std::string vozuzovov_url(std::string_view base) {
  std::string_view b = core::trim_white_space(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  const std::string s(b);
  if (s.ends_with("/vozuzovov")) return s;
  if (s.ends_with("/v1")) return s + "/vozuzovov";
  return s + "/v1/vozuzovov";
}

bool is_loopback_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (rest.starts_with("[")) {
    host = rest.substr(1, rest.find(']') == std::string_view::npos ? 0 : rest.find(']') - 1);
    return host == "::1";
  }
  host = rest.substr(0, rest.find(':'));
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "localhost") return true;
  // 127.x.y.z written as four decimal parts.
  if (!lower.starts_with("127.")) return false;
  int parts = 2;  // "127" and the label after its dot
  for (std::size_t i = 4; i < lower.size(); ++i) {
    if (lower[i] == '.') {
      ++parts;
    } else if (lower[i] < '0' || lower[i] > '9') {
      return false;
    }
  }
  return parts == 4;
}

std::optional<std::string> cloudflare_errors(const core::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto errors = value.find("errors");
  if (errors == value.end() || !errors->is_array() || errors->empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < errors->size(); ++i) {
    const core::Json& e = (*errors)[i];
    if (i > 0) out += "; ";
    const auto message = e.is_object() ? e.find("message") : e.end();
    if (e.is_object() && message != e.end() && message->is_string()) {
      if (auto code = e.find("code"); code != e.end()) out += core::write_sorted(*code) + ": ";
      out += message->get<std::string>();
    } else {
      out += core::write_sorted(e);
    }
  }
  return out;
}

core::decide::DecideResult<HttpReply> post(std::string_view label, const std::string& url, const Headers& headers,
                                           const core::Json& body, std::chrono::nanoseconds budget) {
  if (budget <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(DecideError::deadline(std::string(label) + ": no budget left"));
  }
  const std::string payload = core::write_sorted(body);
  SharedClient& client = SharedClient::get();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    return std::unexpected(DecideError::provider(std::string(label), "the HTTP client could not start", std::nullopt, true));
  }
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  Capture capture;
  curl_easy_setopt(easy, CURLOPT_SHARE, client.share());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // A guest in the host's process: no signals for the resolver's timeouts.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Never a proxy named by the environment: the key would travel to it, and
  // the address rules would judge a host the request never reaches.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  const auto ms = std::max<long>(1, static_cast<long>(std::min<std::uint64_t>(whole_millis(budget), 0x7fffffff)));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &capture);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &capture);
  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return std::unexpected(DecideError::deadline(std::string(label) + ": no answer within " +
                                                 std::to_string(whole_millis(budget)) + " ms"));
  }
  if (rc != CURLE_OK) {
    const std::string text = capture.over_cap ? "the reply is larger than 10 MiB" : curl_easy_strerror(rc);
    return std::unexpected(DecideError::provider(std::string(label), text, std::nullopt, true));
  }
  if (!core::is_valid_utf8(capture.body)) {
    return std::unexpected(DecideError::provider(std::string(label), "the reply is not valid UTF-8", std::nullopt, true));
  }
  HttpReply reply;
  reply.status = static_cast<std::uint16_t>(status);
  if (capture.retry_after) reply.retry_after = parse_retry_after(*capture.retry_after);
  reply.body = std::move(capture.body);
  return reply;
}

core::decide::DecideResult<core::Json> check_status(std::string_view label, const HttpReply& reply) {
  if (reply.status >= 200 && reply.status <= 299) {
    auto value = core::parse_json(reply.body);
    if (!value) {
      return std::unexpected(
          DecideError::malformed(std::string(label) + ": response is not JSON: " + value.error().to_string()));
    }
    return std::move(*value);
  }
  if (reply.status == 429) return std::unexpected(DecideError::rate_limited(std::string(label), reply.retry_after));
  std::optional<std::string> message;
  if (auto value = core::parse_json(reply.body)) message = json_message(*value);
  if (!message) {
    const std::string_view trimmed = core::trim_white_space(reply.body);
    message = trimmed.empty() ? std::string("(empty body)") : toolcall::first_chars(trimmed, kMessageChars);
  }
  return std::unexpected(DecideError::provider(std::string(label), std::move(*message), reply.status, reply.status >= 500));
}

}  // namespace kelno::llm::decide
