#include "llm/http/transport.hpp"

#include <curl/curl.h>

#include "core/text/unicode.hpp"

namespace kelno::llm::http {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string describe_limit(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Everything the callbacks of one transfer share. Lives on the caller's
// stack for the duration of curl_easy_perform.
struct Exchange {
  CURL* easy = nullptr;
  const Limits* limits = nullptr;
  const Stop* stop = nullptr;
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> head_at;
  Clock::time_point last_byte = Clock::now();
  std::string abort_reason;
  std::optional<Failure> ended;  // past a deadline, the overall limit or stopped

  bool streaming = false;
  bool status_read = false;
  long status = 0;
  bool lines = false;  // a 2xx stream: bytes go to the splitter
  LineSplitter* splitter = nullptr;
  LineSplitter::Step step = LineSplitter::Step::More;

  std::string body;
  bool over_cap = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim 1xx block is not the head of the reply.
    if (code >= 200) {
      ex->head_at = Clock::now();
      ex->last_byte = *ex->head_at;
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex->last_byte = Clock::now();
  if (!ex->status_read) {
    ex->status_read = true;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &ex->status);
    ex->lines = ex->streaming && ex->status >= 200 && ex->status <= 299;
  }
  if (ex->lines) {
    ex->step = ex->splitter->feed(std::string_view(data, n));
    return ex->step == LineSplitter::Step::More ? n : 0;
  }
  if (ex->body.size() + n > ex->limits->max_body) {
    ex->over_cap = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

// The ends no byte from the peer moves: the caller's stop flag and
// deadline, and the overall limit. Empty while none has come.
std::optional<Failure> past_the_end(const Exchange& ex, Clock::time_point now) {
  if (ex.stop->flag != nullptr && ex.stop->flag->load(std::memory_order_relaxed))
    return Failure{FailureKind::Stopped, "stopped by the caller"};
  if (ex.stop->deadline && now >= *ex.stop->deadline)
    return Failure{FailureKind::Stopped,
                   "stopped at the caller's deadline after " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - ex.start).count()) +
                       " ms"};
  if (now - ex.start >= ex.limits->overall)
    return Failure{FailureKind::Transport, "no complete answer within " + describe_limit(ex.limits->overall)};
  return std::nullopt;
}

// How long curl may take in all, so that it ends the exchange itself at the
// earlier of the deadline and the overall limit even between callbacks. A
// little over, so that when curl ends it the end has surely passed.
long total_timeout_ms(const Exchange& ex) {
  constexpr std::chrono::milliseconds kPast{20};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ex.limits->overall);
  if (ex.stop->deadline) {
    const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*ex.stop->deadline - Clock::now());
    left = std::min(left, until);
  }
  // 0 would mean "no limit" to curl.
  return std::max<long>(1, static_cast<long>((left + kPast).count()));
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  const auto now = Clock::now();
  const Limits& l = *ex->limits;
  if (auto ended = past_the_end(*ex, now)) {
    ex->ended = std::move(ended);
    return 1;
  }
  if (!ex->head_at) {
    curl_off_t ready_us = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &ready_us);
    if (ready_us <= 0) return 0;  // still connecting: the connect limit applies
    const auto sent = ex->start + std::chrono::microseconds(ready_us);
    if (now - sent > l.head) {
      ex->abort_reason = "no response head within " + describe_limit(l.head);
      return 1;
    }
    return 0;
  }
  if (l.body && now - *ex->head_at > *l.body) {
    ex->abort_reason = "response body not read within " + describe_limit(*l.body);
    return 1;
  }
  if (l.idle && now - ex->last_byte > *l.idle) {
    ex->abort_reason = "no data for " + describe_limit(*l.idle);
    return 1;
  }
  return 0;
}

class Easy {
 public:
  Easy() : easy_(curl_easy_init()) {}
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (list_ != nullptr) curl_slist_free_all(list_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }
  CURL* get() const { return easy_; }
  void header(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* headers() const { return list_; }

 private:
  CURL* easy_;
  curl_slist* list_ = nullptr;
};

struct Outcome {
  CURLcode rc;
  std::string error_text;
};

Outcome perform(Exchange& ex, const std::string& url, const Headers& headers, std::string_view body) {
  global_init();
  Easy easy;
  if (easy.get() == nullptr) return {CURLE_FAILED_INIT, "the HTTP client could not start"};
  ex.easy = easy.get();
  easy.header("Content-Type: application/json");
  for (const auto& [name, value] : headers) easy.header(name + ": " + value);
  // No "Expect: 100-continue" round trip before a large body.
  easy.header("Expect:");
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Never a proxy named by the environment (http_proxy, HTTPS_PROXY,
  // ALL_PROXY): the key would go to it, and the "https or loopback only" rule
  // would be judged on a host the request never reaches.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ex.limits->connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_timeout_ms(ex));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  ex.start = Clock::now();
  const CURLcode rc = curl_easy_perform(h);
  if (!ex.status_read) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  ex.easy = nullptr;
  return {rc, std::move(text)};
}

std::string over_cap_text(const Limits& l) { return "response body exceeds " + std::to_string(l.max_body) + " bytes"; }

// A failure of the transfer itself, after the callbacks had their say.
Failure transfer_failure(const Exchange& ex, const Outcome& out) {
  if (out.rc == CURLE_ABORTED_BY_CALLBACK && ex.ended) return *ex.ended;
  if (out.rc == CURLE_ABORTED_BY_CALLBACK && !ex.abort_reason.empty()) {
    return {FailureKind::Transport, ex.abort_reason};
  }
  if (out.rc == CURLE_OPERATION_TIMEDOUT) {
    if (auto ended = past_the_end(ex, Clock::now())) return *ended;
  }
  if (ex.over_cap) return {FailureKind::TooLarge, over_cap_text(*ex.limits)};
  // Once the head is in, a failure is a failure to read the body.
  return {ex.head_at ? FailureKind::Read : FailureKind::Transport, out.error_text};
}

}  // namespace

std::expected<Response, Failure> post(const std::string& url, const Headers& headers, std::string_view body,
                                      const Limits& limits, const Stop& stop) {
  Exchange ex;
  ex.limits = &limits;
  ex.stop = &stop;
  const Outcome out = perform(ex, url, headers, body);
  if (out.rc != CURLE_OK) return std::unexpected(transfer_failure(ex, out));
  if (!core::is_valid_utf8(ex.body)) return std::unexpected(Failure{FailureKind::Read, "response body is not valid UTF-8"});
  return Response{ex.status, std::move(ex.body)};
}

std::expected<StreamEnd, Failure> post_stream(const std::string& url, const Headers& headers, std::string_view body,
                                              const std::function<bool(std::string_view)>& on_line,
                                              const Limits& limits, const Stop& stop) {
  LineSplitter splitter(on_line);
  Exchange ex;
  ex.limits = &limits;
  ex.stop = &stop;
  ex.streaming = true;
  ex.splitter = &splitter;
  const Outcome out = perform(ex, url, headers, body);
  if (ex.lines && ex.step == LineSplitter::Step::Stop) return StreamEnd{ex.status, {}};
  if (ex.lines && ex.step == LineSplitter::Step::Bad) {
    return std::unexpected(Failure{FailureKind::Read, splitter.error()});
  }
  if (out.rc != CURLE_OK) return std::unexpected(transfer_failure(ex, out));
  if (!ex.lines && ex.status >= 200 && ex.status <= 299) return StreamEnd{ex.status, {}};  // an empty 2xx body
  if (ex.lines) {
    if (splitter.finish() == LineSplitter::Step::Bad) return std::unexpected(Failure{FailureKind::Read, splitter.error()});
    return StreamEnd{ex.status, {}};
  }
  return StreamEnd{ex.status, std::move(ex.body)};
}

}  // namespace kelno::llm::http
