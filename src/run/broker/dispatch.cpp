/*
 * Carries one accepted request through its redirects to a single Dispatched outcome. dispatch()
 * loops over hops: send_hop runs one blocking transfer, then the status and Location decide
 * whether the response is final or names a next URL, which must pass the policy, the grant and any
 * declaration before it is requested. One Watch lives across the whole loop, and libcurl's
 * callbacks read it during each transfer, which is how deadlines and the broker's shutdown reach
 * an exchange in progress. The callbacks and the loop judge redirects with the same helpers, so
 * they agree on which response is final.
 */
#include "run/broker/dispatch.hpp"

#include <atomic>
#include <chrono>

#include "core/json/debug_quote.hpp"
#include "core/text/fill.hpp"
#include "run/broker/broker_state.hpp"
#include "run/broker/curl_easy.hpp"
#include "run/egress/address_check.hpp"

namespace kelno::run::broker {
namespace {

using core::fill;
using HopClock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxRedirects = 10;
// Applies to each hop's connection. On the first hop it is the only time limit until the
// connection stands, because the head deadline has not started yet.
constexpr long kConnectSeconds = 15;
constexpr std::string_view kReleased = "the broker was released while the exchange was in flight";

// Why a transfer was ended from its progress callback.
enum class Ended : std::uint8_t { No, HeadLate, BodyLate, Released };

// Accepts tab and the bytes from space to "~", so control characters and non-ASCII bytes fail. An
// empty string passes.
bool visible(std::string_view v) {
  for (char ch : v) {
    auto b = static_cast<unsigned char>(ch);
    if (!(b == 0x09 || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

// The method that follows a redirect status, or none when the response is
// final.
std::optional<std::string> redirect_method(long status, const std::string& method) {
  // GET and HEAD keep their method on every redirect status handled here. Any other method turns
  // into GET on 301, 302 and 303, and is not followed on 307 or 308, which would require sending
  // the body again: a POST answered by 307 ends there, and that response is delivered as final.
  bool safe = method == "GET" || method == "HEAD";
  if (status == 307 || status == 308) return safe ? std::optional(method) : std::nullopt;
  if (status == 301 || status == 302 || status == 303) return safe ? method : std::string("GET");
  return std::nullopt;
}

// The Location a response names, when it is one a redirect could go to.
std::optional<std::string> usable_location(const ResponseCapture& capture) {
  std::optional<std::string> location = capture.header("location");
  // A Location with unprintable bytes counts as missing, so a 302 carrying one is treated as the
  // final response.
  if (location && !visible(*location)) location.reset();
  return location;
}

// Whether a response to `method` is a redirect the exchange goes on from
// (or refuses to), rather than its final response. A 3xx without a usable
// Location, or one `method` does not follow, is final.
bool is_redirect(const ResponseCapture& capture, long status, const std::string& method) {
  return redirect_method(status, method) && usable_location(capture);
}

// Wall-clock deadlines of one exchange, shared by its hops: the final head
// is due `head` after the first request starts out (once connected), however
// many redirects come before it, and the body `body` after that head,
// however the upstream trickles. The body of a redirect the exchange goes on
// from counts towards the head; a 3xx it does not follow is the final
// response, and its body has the body's deadline. The exchange also ends when the broker is released, so none
// outlives the holder that started the broker. (A caller's hang-up is not
// watched: callers may half-close after their request, which looks the same
// on the socket.)
struct Watch {
  const std::atomic<bool>* stop = nullptr;
  ExchangeDeadlines deadlines;
  std::optional<HopClock::time_point> sent;  // of the first hop
  const ResponseCapture* capture = nullptr;
  const std::string* method = nullptr;  // of the hop being sent
  Ended ended = Ended::No;
};

int on_prereq(void* user, char*, char*, int, int) {
  auto* w = static_cast<Watch*>(user);
  // Set once and kept for later hops, so the head deadline covers the whole chain. With a limit of
  // 60 s and a redirect that took 40 s, the next hop has 20 s left, its connection time included.
  if (!w->sent) w->sent = HopClock::now();
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<Watch*>(user);
  auto now = HopClock::now();
  const auto& head_done = w->capture->head_done;
  // Release is tested first and wins over a deadline that passed at the same moment. The status
  // comes from the capture, as parsed so far, because the transfer is still running. Once a final
  // head is complete only the body deadline counts; until then, or while a followed redirect's
  // body arrives, the head deadline does.
  if (w->stop != nullptr && w->stop->load()) {
    w->ended = Ended::Released;
  } else if (head_done && !is_redirect(*w->capture, w->capture->head_status, *w->method)) {
    if (now - *head_done > w->deadlines.body) w->ended = Ended::BodyLate;
  } else if (w->sent && now - *w->sent > w->deadlines.head) {
    w->ended = Ended::HeadLate;
  }
  // A non-zero return makes libcurl abort, so perform() reports an error whenever ended is set.
  // dispatch() relies on that when it reads the error text.
  return w->ended == Ended::No ? 0 : 1;
}

std::string ended_text(Ended e, const ExchangeDeadlines& deadlines) {
  switch (e) {
    case Ended::HeadLate:
      return fill("the response head did not arrive within {} s", {std::to_string(deadlines.head.count())});
    case Ended::BodyLate:
      return fill("the response body did not complete within {} s", {std::to_string(deadlines.body.count())});
    case Ended::Released: return std::string(kReleased);
    case Ended::No: break;
  }
  return {};
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Hop {
  std::optional<std::string> error;
  Ended ended = Ended::No;
  long status = 0;
  ResponseCapture capture;
};

Hop send_hop(const std::string& url, const std::string& method, const std::optional<std::string>& body,
             const HeaderList& headers, const std::vector<std::string>& pin, std::uint64_t ceiling, Watch& watch) {
  Hop hop;
  hop.capture.ceiling = ceiling;
  // on_progress reads both pointers without a null check, so they must be set before perform().
  // The ended mark is reset for this hop, while sent is left as it is.
  watch.capture = &hop.capture;
  watch.method = &method;
  watch.ended = Ended::No;
  CurlEasy easy;
  if (!easy.ok()) {
    hop.error = "the HTTP client could not be created";
    return hop;
  }
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &watch);
  static const std::string kEmpty;
  const bool with_body = method == "POST" || method == "PUT" || method == "PATCH";
  if (with_body) {
    // libcurl keeps only a pointer to these bytes, so they must live until perform() returns; the
    // static empty string serves a request without a body. Passing the size explicitly lets a body
    // contain zero bytes.
    const std::string& bytes = body ? *body : kEmpty;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.data());
    // The POST option makes libcurl send the body, and this replaces only the method word in the
    // request line, which gives PUT and PATCH.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // Tells libcurl that no body follows the head; with only the method word changed it would wait
    // for one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "DELETE") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  bool has_type = false;
  for (const auto& [name, value] : headers) {
    easy.add_header(name, value);
    has_type = has_type || ascii_iequals(name, "content-type");
  }
  // The client adds neither a form content type nor an expectation of its own.
  if (with_body && !has_type) easy.add_header("Content-Type", "");
  easy.add_header("Expect", "");
  if (!pin.empty()) {
    // The pin is keyed by host and port, so both are taken from the URL being requested.
    auto parts = core::capability::split_url(url);
    if (parts) CurlPin::pin(easy, parts->host, parts->port, pin);
  }
  easy.capture_into(hop.capture);
  hop.error = easy.perform();
  hop.ended = watch.ended;
  hop.status = easy.status();
  // The library would only say that a callback aborted the transfer, so the reason noted by
  // on_progress replaces its text.
  if (hop.error && hop.ended != Ended::No) hop.error = ended_text(hop.ended, watch.deadlines);
  // The capture moves out with the hop and the method string may change before the next one, so
  // the watch must not keep pointing at them.
  watch.capture = nullptr;
  watch.method = nullptr;
  return hop;
}

Dispatched refuse(BrokerState& state, const DispatchRequest& r, std::string destination, std::string reason,
                  std::string message) {
  // The destination and reason go into the record; the message is what the caller of dispatch()
  // gets. Recording here is what makes a Refused outcome already recorded.
  note_refusal(state, EgressRefusal{r.caller, std::move(destination), std::move(reason), r.exchange});
  return Dispatched{Dispatched::Refused{std::move(message)}};
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  auto invalid = [](std::size_t len, std::size_t at) {
    return fill("invalid utf-8 sequence of {} bytes from index {}", {std::to_string(len), std::to_string(at)});
  };
  auto incomplete = [](std::size_t at) { return fill("incomplete utf-8 byte sequence from index {}", {std::to_string(at)}); };
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte fixes the length. C0 and C1 could only start overlong forms and F5 upwards
    // would exceed U+10FFFF, so they get width 0, as do stray continuation bytes.
    int width = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (width == 0) return invalid(1, i);
    // "Incomplete" means the text ended inside a sequence that was valid so far. For the bytes 61
    // E2 82, the lead at index 1 needs three bytes and only two remain, so the report names index
    // 1.
    if (i + 1 >= n) return incomplete(i);
    unsigned char d = b[i + 1];
    // Four lead bytes narrow the range of the second byte: E0 and F0 to exclude overlong forms, ED
    // to exclude surrogates, F4 to stay within U+10FFFF. ED A0 80 is therefore reported as invalid
    // over 1 byte.
    bool second_ok = c == 0xE0   ? (d >= 0xA0 && d <= 0xBF)
                     : c == 0xED ? (d >= 0x80 && d <= 0x9F)
                     : c == 0xF0 ? (d >= 0x90 && d <= 0xBF)
                     : c == 0xF4 ? (d >= 0x80 && d <= 0x8F)
                                 : cont(d);
    if (!second_ok) return invalid(1, i);
    if (width == 2) {
      i += 2;
      continue;
    }
    if (i + 2 >= n) return incomplete(i);
    if (!cont(b[i + 2])) return invalid(2, i);
    if (width == 3) {
      i += 3;
      continue;
    }
    if (i + 3 >= n) return incomplete(i);
    if (!cont(b[i + 3])) return invalid(3, i);
    i += 4;
  }
  return std::nullopt;
}

std::string media_type_of(const std::optional<std::string>& content_type) {
  constexpr std::string_view kDefault = "application/octet-stream";
  if (!content_type || !visible(*content_type)) return std::string(kDefault);
  std::string_view v = *content_type;
  // Without a ";" find returns npos and the whole value is kept. "text/html; charset=utf-8"
  // becomes "text/html".
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty() || v.size() > 128 || v.find('/') == std::string_view::npos) return std::string(kDefault);
  // Only letters, digits and "+-./" get through, so the result holds no spaces, quotes or control
  // characters.
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '/';
    if (!ok) return std::string(kDefault);
  }
  return std::string(v);
}

std::string scrub_reflected(std::string text, const HeaderList& credential_headers) {
  constexpr std::string_view kMark = "[redacted-credential]";
  auto replace_all = [&text, kMark](std::string_view needle) {
    std::size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
      text.replace(pos, needle.size(), kMark);
      // Moving past the inserted mark keeps the search from matching inside it, so the loop ends
      // even if a credential is part of the mark's own text.
      pos += kMark.size();
    }
  };
  for (const auto& [name, value] : credential_headers) {
    // Shorter values are left alone, since a few bytes could match ordinary text by chance.
    if (value.size() >= 8 && text.find(value) != std::string::npos) replace_all(value);
    constexpr std::string_view kBearer = "Bearer ";
    // The prefix is 7 bytes, so 15 leaves a token of at least 8, the same minimum as for a whole
    // value. The whole value was replaced first, so this pass catches a token echoed without its
    // prefix.
    if (value.starts_with(kBearer) && value.size() >= 15) {
      std::string_view token = std::string_view(value).substr(kBearer.size());
      if (text.find(token) != std::string::npos) replace_all(token);
    }
  }
  return text;
}

Dispatched dispatch(const DispatchRequest& r, BrokerState& state) {
  const std::string& anchor = r.url;
  std::string current = r.url;
  std::string method = r.method;
  std::optional<std::string> body = r.body;
  std::uint32_t hops = 0;
  bool left_origin = false;
  std::vector<std::string> pin = r.first_hop_pin;
  Watch watch;
  watch.stop = &state.shutdown;
  watch.deadlines = exchange_deadlines(state);
  for (;;) {
    // Taken before the response is looked at, so it describes the hop about to be sent. In the
    // final result it tells whether the last request carried the headers.
    const bool forwarded = !left_origin;
    HeaderList headers;
    if (forwarded) {
      headers = r.caller_headers;
      headers.insert(headers.end(), r.credential_headers.begin(), r.credential_headers.end());
    }
    Hop hop = send_hop(current, method, body, headers, pin, r.response_ceiling, watch);
    // An exchange ended by a deadline or the broker's release is recorded, so the run's journal shows what was cut short.
    if (hop.ended != Ended::No) {
      // This comes before the redirect test, so an exchange cut off during a redirect's body goes
      // no further. The record is written here, and the true flag in the outcome says so.
      note_refusal(state, EgressRefusal{r.caller, current, "upstream exchange ended: " + *hop.error, r.exchange});
      return Dispatched{Dispatched::Failed{*hop.error, true}};
    }
    // Status 0 means that no response head arrived, for example after a failed lookup or
    // connection.
    if (hop.status == 0) return Dispatched{Dispatched::Failed{hop.error.value_or("no response")}};

    auto next = redirect_method(hop.status, method);
    std::optional<std::string> location = usable_location(hop.capture);
    // Tested before the ceiling and the transfer error, so a redirect is followed even if its own
    // body was overlong or broken off; that body is not used.
    if (next && location) {
      // Location may be relative, so it is resolved against the URL of this hop, not the first
      // one.
      auto resolved = egress::resolve_location(current, *location);
      if (!resolved)
        return refuse(state, r, *location, "redirected to a Location that is not a resolvable http(s) URL",
                      fill("caller '{}' was redirected to {}, which does not resolve to an http(s) URL — refused "
                           "rather than guessed at",
                           {r.caller, core::quote_debug(*location)}));
      if (auto permitted = state.policy.permits(*resolved); !permitted)
        return refuse(state, r, *resolved, "redirect target outside the declared allowlist",
                      fill("caller '{}' was redirected from {} and {} — the redirect was not followed",
                           {r.caller, current, permitted.error().to_string()}));
      // The grant is checked with the method the next hop would use: a caller allowed only POST is
      // refused when a 302 would turn its request into a GET. A redirect reads r.grant without a
      // null check, so the request must carry one.
      if (!r.grant->permits_method(*next))
        return refuse(state, r, *resolved,
                      fill("redirect would issue {}, which is not permitted for this caller", {*next}),
                      fill("caller '{}' {} after a redirect",
                           {r.caller, egress::EgressDenied::method(*next).to_string()}));
      // The old addresses belong to the host just left and must not be carried over to the next
      // target.
      pin.clear();
      if (r.declaration != nullptr) {
        // An unrestricted policy has no host list to vouch for the target, so its addresses are
        // examined instead. They become the pin, which makes the next connection go to the
        // addresses that were checked and not to a second lookup's answer.
        if (state.policy.is_unrestricted()) {
          auto check = egress::check_destination_addresses(*resolved);
          if (check.verdict == egress::AddressCheck::Verdict::Private)
            return refuse(state, r, *resolved,
                          "redirected to a private or loopback destination without an explicit allow_hosts entry",
                          fill("caller '{}' was redirected from {} to a private or loopback destination — the "
                               "redirect was not followed",
                               {r.caller, current}));
          // A name that does not resolve is a plain failure, not a refusal, so nothing is recorded
          // for it here.
          if (check.verdict == egress::AddressCheck::Verdict::Unresolved)
            return Dispatched{Dispatched::Failed{check.detail}};
          pin = std::move(check.addresses);
        }
        if (auto denied = r.declaration->permits(*resolved, *next, std::nullopt, {}))
          return refuse(state, r, *resolved, "redirect outside the declared capability: " + denied->to_string(),
                        fill("caller '{}' was redirected from {} and {} — the redirect was not followed",
                             {r.caller, current, denied->to_string()}));
      }
      // A POST that became a GET drops its body. GET and HEAD keep their method and leave the body
      // field as it was, and send_hop ignores it for them.
      if (*next != method && *next == "GET") body.reset();
      // Compared with the first URL, not the previous hop, and not set back to false. A chain from
      // A to B and back to A therefore makes its last request without the credentials and caller
      // headers.
      if (!egress::same_origin(*resolved, anchor)) left_origin = true;
      // The counter holds redirects already followed, so ten are allowed and the eleventh is
      // refused. The earlier checks run first, so an eleventh target outside the allowlist is
      // refused for that reason instead.
      if (hops == kMaxRedirects)
        return refuse(state, r, *resolved, fill("redirect chain exceeded {} hops", {std::to_string(kMaxRedirects)}),
                      fill("caller '{}' followed {} redirects without reaching a final response — the chain was "
                           "abandoned at {}",
                           {r.caller, std::to_string(kMaxRedirects), *resolved}));
      current = std::move(*resolved);
      method = std::move(*next);
      ++hops;
      continue;
    }

    // Must come before the error test: on_body stops an overlong transfer by failing the write, so
    // hop.error is set in this case too.
    if (hop.capture.over_ceiling) return Dispatched{Dispatched::TooLarge{current}};
    // A head arrived but the transfer broke off afterwards. Neither mode delivers the partial
    // body; raw requests get Failed and text requests get NotText.
    if (hop.error) {
      if (r.raw)
        return Dispatched{Dispatched::Failed{
            fill("the response body was interrupted before it completed ({}) — refused rather than stored short",
                 {*hop.error})}};
      return Dispatched{Dispatched::NotText{current, *hop.error}};
    }
    // Raw bodies skip this check and may hold any bytes. For text, one bad sequence rejects the
    // whole body.
    if (!r.raw)
      if (auto bad = utf8_error(hop.capture.body)) return Dispatched{Dispatched::NotText{current, *bad}};
    Dispatched::Delivered delivered;
    delivered.body = std::move(hop.capture.body);
    delivered.media_type = media_type_of(hop.capture.header("content-type"));
    delivered.final_url = current;
    delivered.redirects = hops;
    delivered.status = static_cast<std::uint16_t>(hop.status);
    delivered.headers_forwarded = forwarded;
    return Dispatched{std::move(delivered)};
  }
}

}  // namespace kelno::run::broker
