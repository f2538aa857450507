/*
 * Reads declared capabilities from JSON and decides whether one HTTP request fits them.
 * Declaration::parse refuses what it does not recognize and brings hosts, methods and header names
 * to a fixed letter case, which the comparisons in permits rely on. The http entries stay
 * separate, because a request has to satisfy one of them completely and cannot combine parts of
 * several. Reading errors come back as message text; a refused request comes back as a
 * CapabilityDenied, and nullopt means allowed. The transfer limit checks stand apart from this
 * path.
 */
#include "core/capability/declaration.hpp"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/json/debug_quote.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/fill.hpp"

namespace kelno::core::capability {
namespace {

// Removes six ASCII blanks and no other Unicode white space. The result points into the caller's
// text, which has to outlive it.
std::string_view trim_ascii(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Touches only A to Z, so it depends on no locale and leaves the bytes of longer UTF-8 characters
// as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Full Unicode lower-casing of a host name.
std::string unicode_lower(std::string_view s) {
  // A pure ASCII name takes the short way without ICU. Both ways lower A to Z alike, so a host
  // compares equal whichever one was used.
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_lower(s);
  std::string out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the machine's settings. Under Turkish rules
  // "I" would become a dotless i and the name would no longer match.
  u.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Reads decimal digits with one optional leading "+", so "+80" is 80. An empty text, a lone "+", a
// sign "-" or a blank gives nullopt, and so does 65536; 0 is accepted.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after every digit keeps v at 65535 or less before the next multiplication, so a long
    // run of digits cannot overflow 32 bits.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Orders refusals by how far the request got through the checks in permits, so the numbers have to
// follow the order of those checks. The kinds that fall to 0 are not produced inside that loop.
int rank(DeniedKind k) {
  switch (k) {
    case DeniedKind::HostNotNamed: return 1;
    case DeniedKind::PathOutsidePrefixes: return 2;
    case DeniedKind::MethodNotPermitted: return 3;
    case DeniedKind::CredentialNotNamed: return 4;
    case DeniedKind::HeaderNotNamed: return 5;
    default: return 0;
  }
}

constexpr std::array<std::string_view, 6> kMethods{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

std::expected<HttpCapability, std::string> parse_http(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected("'capabilities' entry 'http' must be an object");
  // Unknown keys are refused and not skipped, since a misspelled "path_prefixes" would otherwise
  // vanish and leave the capability open to every path.
  for (const auto& [key, _] : v.items()) {
    if (key != "hosts" && key != "methods" && key != "path_prefixes" && key != "credentials" &&
        key != "headers")
      return std::unexpected(fill(
          "'capabilities.http' key '{}' is not recognized; accepted: hosts, methods, "
          "path_prefixes, credentials, headers",
          {key}));
  }
  HttpCapability cap;
  auto hosts = v.find("hosts");
  if (hosts == v.end() || !hosts->is_array() || hosts->empty())
    return std::unexpected("'capabilities.http.hosts' must be a non-empty array of URL prefixes");
  for (const auto& h : *hosts) {
    if (!h.is_string()) return std::unexpected("'capabilities.http.hosts' entries must be strings");
    auto parsed = AllowedHost::parse_labeled(h.get_ref<const std::string&>(), "capabilities.http.hosts");
    if (!parsed) return std::unexpected(parsed.error());
    cap.hosts.push_back(std::move(*parsed));
  }
  // Gives nullptr for an absent key, which string_list reads as an empty list, so leaving a key
  // out and setting it to null mean the same. The pointer leads into v and lasts no longer than v
  // does.
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  // An empty or absent list is not an error; permits then allows GET and HEAD.
  auto methods = string_list(field("methods"), "methods");
  if (!methods) return std::unexpected(methods.error());
  // Upper-casing comes before the check against kMethods, so " get " is stored as "GET". permits
  // looks the method up in this form.
  for (const auto& m : *methods) cap.methods.insert(ascii_upper(trim_ascii(m)));
  for (const auto& m : cap.methods) {
    bool ok = false;
    for (auto k : kMethods) ok = ok || k == m;
    if (!ok)
      return std::unexpected(fill(
          "'capabilities.http.methods' entry '{}' is not an HTTP method this build issues; "
          "accepted: GET, HEAD, POST, PUT, PATCH, DELETE",
          {m}));
  }
  auto prefixes = string_list(field("path_prefixes"), "path_prefixes");
  if (!prefixes) return std::unexpected(prefixes.error());
  for (const auto& p : *prefixes) {
    // url_path returns text that begins with '/', so a prefix without it could never match.
    if (p.empty() || p.front() != '/')
      return std::unexpected(
          fill("'capabilities.http.path_prefixes' entry '{}' must start with '/'", {p}));
    cap.path_prefixes.push_back(p);
  }
  auto creds = string_list(field("credentials"), "credentials");
  if (!creds) return std::unexpected(creds.error());
  // Credential names are stored as written, neither trimmed nor folded, so a request has to give
  // the same bytes.
  cap.credentials.insert(creds->begin(), creds->end());
  auto headers = string_list(field("headers"), "headers");
  if (!headers) return std::unexpected(headers.error());
  for (const auto& h : *headers) {
    // Trimming comes first because a blank is not a valid header name character. The view t points
    // into h, which stays alive for the whole pass of the loop.
    std::string_view t = trim_ascii(h);
    if (!is_valid_header_name(t))
      return std::unexpected(
          fill("'capabilities.http.headers' entry '{}' is not a valid HTTP header name", {t}));
    if (is_broker_owned_header(t))
      return std::unexpected(fill(
          "'capabilities.http.headers' entry '{}' is set by the broker and cannot be declared; "
          "name a credential instead",
          {t}));
    // HTTP header names ignore letter case; permits lowers the requested name in the same way
    // before it looks here.
    cap.headers.insert(ascii_lower(t));
  }
  return cap;
}

}  // namespace

// Each text is a sentence without its subject, which the caller has to put in front. The field
// second is used by CredentialNotPaired alone.
std::string CapabilityDenied::to_string() const {
  switch (kind) {
    case DeniedKind::UndeclaredCapability:
      return fill("asked for a '{}' capability its Definition does not declare", {first});
    case DeniedKind::HostNotNamed:
      return fill("tried to reach '{}', which its declared capability does not name", {first});
    case DeniedKind::PathOutsidePrefixes:
      return fill("tried to reach path '{}', which is outside its declared path_prefixes", {first});
    case DeniedKind::MethodNotPermitted:
      return fill("tried to issue {}, which its declared capability does not permit", {first});
    case DeniedKind::CredentialNotNamed:
      return fill("asked for credential '{}', which its declared capability does not name",
                  {first});
    case DeniedKind::CredentialNotPaired:
      return fill(
          "tried to send credential '{}' to '{}' — it declares both, but no single capability "
          "pairs them",
          {first, second});
    case DeniedKind::HeaderNotNamed:
      return fill("tried to set header '{}', which its declared capability does not name", {first});
  }
  return {};
}

// Splits the entry into scheme, host and port. After an "https" scheme, "Org:8443/" loses its
// slash and gives host "org" and port 8443, and plain "org" gets port 443. The result has both
// scheme and port set, so it matches no other scheme or port.
std::expected<AllowedHost, std::string> AllowedHost::parse_labeled(std::string_view entry,
                                                                   std::string_view label) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(fill("{} entry {}: {}", {label, quote_debug(entry), reason}));
  };
  std::size_t sep = entry.find("://");
  if (sep == std::string_view::npos) return fail("must be a URL with a scheme, e.g. https://api.example.com");
  std::string_view scheme = entry.substr(0, sep);
  // The comparison is exact, so "HTTPS" is refused. The stored scheme is therefore lower case, as
  // split_url returns it.
  if (scheme != "http" && scheme != "https") return fail("scheme must be http or https");
  std::string_view rest = entry.substr(sep + 3);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The trailing slashes are gone by now, so a slash still present means there is a path.
  if (rest.find('/') != std::string_view::npos)
    return fail("must not include a path — this allows hosts, not paths");
  std::string_view host = rest;
  std::uint16_t port = scheme == "https" ? 443 : 80;
  // An IPv6 literal holds colons of its own: only a colon after its closing
  // bracket starts a port, and without one the scheme's port applies.
  std::string_view port_text;
  bool has_port = false;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 literal");
    // The brackets stay part of the host. split_url keeps them too, and the two forms have to be
    // equal for a match.
    host = rest.substr(0, close + 1);
    std::string_view tail = rest.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return fail("unexpected text after IPv6 literal");
      port_text = tail.substr(1);
      has_port = true;
    }
  } else if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
    has_port = true;
  }
  // has_port tells "org:" from "org". The first has an empty port text and is refused; the second
  // keeps the port of its scheme.
  if (has_port) {
    auto p = parse_port(port_text);
    if (!p) return fail("port is not a number");
    port = *p;
  }
  if (host.empty()) return fail("host is empty");
  if (host == "*")
    return fail(
        "a bare '*' allows the whole internet — name the hosts, or omit the allowlist entirely to "
        "say so explicitly");
  return AllowedHost{unicode_lower(host), std::string(scheme), port};
}

// Reads a host name alone and leaves scheme and port unset, which matches takes as any scheme and
// any port. A leading "*." is kept and works as a wildcard there.
std::expected<AllowedHost, std::string> AllowedHost::parse_host_pattern(std::string_view pattern,
                                                                        std::string_view label) {
  std::string_view t = trim_ascii(pattern);
  auto fail = [&](std::string_view reason) {
    return std::unexpected(fill("{} host {}: {}", {label, quote_debug(t), reason}));
  };
  constexpr std::string_view kNotUrl =
      "must be a bare hostname, not a URL — the scheme and port are narrowed by the outbound "
      "allowlist and the tool's own declaration";
  // This test comes before those for '/' and ':', because a URL contains both and would otherwise
  // get the message about ports.
  if (t.find("://") != std::string_view::npos) return fail(kNotUrl);
  if (t.empty()) return fail("host is empty");
  if (t.find('/') != std::string_view::npos) return fail(kNotUrl);
  // Every colon is refused, so an IPv6 literal cannot be written in this form.
  if (t.find(':') != std::string_view::npos)
    return fail(
        "must not carry a port — this pairing names a host, and the port is narrowed by the "
        "outbound allowlist");
  if (t == "*")
    return fail(
        "a bare '*' pairs this credential with every host — name the host, or omit the pairing "
        "to allow any host the grant already permits");
  return AllowedHost{unicode_lower(t), std::nullopt, std::nullopt};
}

// The scheme is compared as given and has to arrive in lower case, while the host is lowered here.
// An unset scheme or port places no limit.
bool AllowedHost::matches(std::string_view s, std::string_view h, std::uint16_t p) const {
  if (scheme && *scheme != s) return false;
  if (port && *port != p) return false;
  std::string lower = unicode_lower(h);
  if (host.starts_with("*.")) {
    // "*.d" becomes the suffix ".d", so "a.d" and "a.b.d" match. The bare "d" does not, and the
    // length test also rules out ".d", which has nothing before the dot.
    std::string_view suffix = std::string_view(host).substr(1);  // ".d"
    return lower.size() > suffix.size() && lower.ends_with(suffix);
  }
  return host == lower;
}

// A URL that cannot be split is not permitted; the reason is dropped and the caller sees a plain
// mismatch.
bool AllowedHost::permits_url(std::string_view url) const {
  auto parts = split_url(url);
  return parts && matches(parts->scheme, parts->host, parts->port);
}

std::expected<UrlParts, std::string> split_url(std::string_view url) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(fill("url {}: {}", {quote_debug(url), reason}));
  };
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail("not an absolute URL");
  std::string_view scheme = url.substr(0, sep);
  std::string_view after = url.substr(sep + 3);
  // The host part ends at the first '/', '?' or '#', whichever comes first, so a query directly
  // after the host does not become part of its name.
  std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  // What stands before the last '@' is user information and not the host: "a@org:81" gives host
  // "org" and port 81. Without this step the allowlist would be compared with the wrong name.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (authority.empty()) return fail("no host");
  std::uint16_t port = scheme == "https" ? 443 : 80;
  std::string_view host;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 literal");
    host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return fail("unexpected text after IPv6 literal");
      auto p = parse_port(tail.substr(1));
      if (!p) return fail("port is not a number");
      port = *p;
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto p = parse_port(authority.substr(colon + 1));
    if (!p) return fail("port is not a number");
    port = *p;
  } else {
    host = authority;
  }
  // Scheme and host are lowered because AllowedHost stores both in lower case.
  return UrlParts{ascii_lower(scheme), unicode_lower(host), port};
}

// Gives the path without query or fragment, so "org/v1/a?x=1" after the scheme becomes "/v1/a",
// and a URL with no slash gives "/". Percent escapes stay undecoded, and permits relies on that to
// find them.
std::string url_path(std::string_view url) {
  std::string_view rest = url;
  if (std::size_t sep = url.find("://"); sep != std::string_view::npos) rest = url.substr(sep + 3);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  std::string_view path = rest.substr(slash);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

// A missing value and a JSON null both give an empty list. One entry that is not a string fails
// the whole list. Empty strings pass here; the method, path and header checks refuse them later.
std::expected<std::vector<std::string>, std::string> string_list(const nlohmann::json* value,
                                                                 std::string_view key) {
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array())
    return std::unexpected(fill("'capabilities.http.{}' must be an array of strings", {key}));
  for (const auto& e : *value) {
    if (!e.is_string())
      return std::unexpected(fill("'capabilities.http.{}' entries must be strings", {key}));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Accepts the characters HTTP allows in a field name. Blanks, colons, control characters and bytes
// above ASCII are refused, which keeps a name from breaking the header line.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_|~`";
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              kSymbols.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Trims and lowers the name itself, so the caller may pass it raw; the list has to stay in lower
// case. All names that begin with "proxy-" count, whatever follows. Reading a declaration consults
// is_broker_owned_header and not this test.
bool is_framing_header(std::string_view name) {
  constexpr std::string_view kFraming[] = {"te",      "host",       "expect",         "trailer",
                                           "upgrade", "connection", "keep-alive",     "content-length",
                                           "transfer-encoding"};
  std::string l = ascii_lower(trim_ascii(name));
  return l.starts_with("proxy-") || std::find(std::begin(kFraming), std::end(kFraming), l) != std::end(kFraming);
}

bool is_broker_owned_header(std::string_view name) {
  std::string l = ascii_lower(trim_ascii(name));
  return l == "host" || l == "cookie" || l == "authorization" || l == "proxy-authorization";
}

// Has three outcomes: an error text, an empty optional when no limit is given, and a byte count
// from 1 up to kMaxTransferBytes inclusive. The default is not filled in here, so the caller has
// to apply it to the empty optional. Limits that are absent or not an object count as not given.
std::expected<std::optional<std::uint64_t>, std::string> transfer_limit(
    const nlohmann::json* limits, std::string_view key) {
  if (limits == nullptr || !limits->is_object()) return std::optional<std::uint64_t>{};
  auto it = limits->find(std::string(key));
  if (it == limits->end() || it->is_null()) return std::optional<std::uint64_t>{};
  // Only an integer literal without sign counts; 5.0 and 1e3 do not.
  if (!it->is_number_unsigned())
    return std::unexpected(fill("runtime_limits.{} must be a positive integer byte count, got {}",
                                {key, write_sorted(*it)}));
  std::uint64_t v = it->get<std::uint64_t>();
  if (v == 0)
    return std::unexpected(fill(
        "runtime_limits.{} is 0 — a transfer ceiling of zero bytes admits nothing; omit it for "
        "the {}-byte default",
        {key, num_u(kDefaultTransferBytes)}));
  if (v > kMaxTransferBytes)
    return std::unexpected(fill(
        "runtime_limits.{} is {}, above the {}-byte (32 MiB) hard maximum for one brokered "
        "transfer — refused rather than clamped",
        {key, num_u(v), num_u(kMaxTransferBytes)}));
  return v;
}

std::expected<void, std::string> validate_transfer_limits(const nlohmann::json* limits) {
  // The values are thrown away, as only the errors matter here. The first bad key ends the check,
  // and other keys are not looked at.
  for (std::string_view key : {"max_response_bytes", "max_request_bytes"}) {
    auto r = transfer_limit(limits, key);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// Reads the entries in order and stops at the first error, so no partly filled declaration gets
// out. An empty array is valid and gives a declaration for which permits refuses every request.
std::expected<Declaration, std::string> Declaration::parse(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected("'capabilities' must be an array of capability objects");
  Declaration d;
  bool blob_seen = false;
  for (const auto& entry : value) {
    if (!entry.is_object()) return std::unexpected("each 'capabilities' entry must be an object");
    // Exactly one member is required, so begin() below is defined and an entry cannot mix two
    // capabilities.
    if (entry.size() != 1)
      return std::unexpected(
          "each 'capabilities' entry must name exactly one capability, e.g. {\"http\": \u2026}");
    auto member = entry.begin();
    const std::string& key = member.key();
    const nlohmann::json& body = member.value();
    if (key == "http") {
      auto cap = parse_http(body);
      if (!cap) return std::unexpected(cap.error());
      // "http" may appear several times. Each entry is kept on its own and not merged, so its
      // hosts stay tied to its own methods and credentials.
      d.http.push_back(std::move(*cap));
    } else if (key == "blob") {
      // There is a single blob_read flag, so a second entry would overwrite the first.
      if (blob_seen) return std::unexpected("'capabilities' declares 'blob' more than once");
      blob_seen = true;
      if (!body.is_object()) return std::unexpected("'capabilities' entry 'blob' must be an object");
      for (const auto& [k, _] : body.items())
        if (k != "read")
          return std::unexpected(
              fill("'capabilities.blob' key '{}' is not recognized; accepted: read", {k}));
      auto read = body.find("read");
      if (read == body.end()) return std::unexpected("'capabilities.blob' must name 'read'");
      if (!read->is_boolean()) return std::unexpected("'capabilities.blob.read' must be a boolean");
      d.blob_read = read->get<bool>();
    } else {
      return std::unexpected(
          fill("'capabilities' entry '{}' is not recognized; accepted: http, blob", {key}));
    }
  }
  return d;
}

// Tries each capability in turn: host, path, method, credential, then headers, stopping at the
// first check that fails. One capability that passes them all allows the request. Otherwise the
// refusal that got furthest is returned, as it says most about what is lacking.
std::optional<CapabilityDenied> Declaration::permits(std::string_view url, std::string_view method,
                                                     std::optional<std::string_view> credential,
                                                     const std::vector<std::string>& headers) const {
  if (http.empty()) return CapabilityDenied{DeniedKind::UndeclaredCapability, "http", {}};
  std::optional<CapabilityDenied> kept;
  for (const HttpCapability& cap : http) {
    std::optional<CapabilityDenied> refusal;
    bool host_ok = false;
    for (const auto& h : cap.hosts) host_ok = host_ok || h.permits_url(url);
    if (!host_ok) {
      refusal = CapabilityDenied{DeniedKind::HostNotNamed, std::string(url), {}};
    }
    // Without path_prefixes the path is not checked at all.
    if (!refusal && !cap.path_prefixes.empty()) {
      std::string path = url_path(url);
      std::string lower = ascii_lower(path);
      // Escaped dots and slashes are refused and not decoded. "/v1/%2e%2e/x" begins with "/v1/",
      // but a server that decodes it may serve a path outside that prefix. The text is lowered
      // first so that "%2E" is found as well.
      bool bad = path.find('\\') != std::string::npos || lower.find("%2e") != std::string::npos ||
                 lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos;
      // Walks the segments between slashes: "/v1/../x" gives "", "v1" and "..", and stops there.
      // Only a whole segment counts, so "a..b" passes. After a trailing slash pos equals the size,
      // which still gives one empty segment.
      for (std::size_t pos = 0; !bad && pos <= path.size();) {
        std::size_t next = path.find('/', pos);
        std::string_view seg = std::string_view(path).substr(
            pos, next == std::string::npos ? std::string::npos : next - pos);
        bad = seg == "." || seg == "..";
        if (next == std::string::npos) break;
        pos = next + 1;
      }
      bool prefixed = false;
      for (const auto& p : cap.path_prefixes) prefixed = prefixed || path.starts_with(p);
      if (bad || !prefixed) refusal = CapabilityDenied{DeniedKind::PathOutsidePrefixes, path, {}};
    }
    if (!refusal) {
      // The method is compared as it comes, so it has to be in upper case; "get" is refused in
      // both cases.
      bool ok = cap.methods.empty() ? (method == "GET" || method == "HEAD")
                                    : cap.methods.contains(std::string(method));
      if (!ok) refusal = CapabilityDenied{DeniedKind::MethodNotPermitted, std::string(method), {}};
    }
    // A request without a credential skips this check, even when the capability names some.
    if (!refusal && credential && !cap.credentials.contains(std::string(*credential)))
      refusal = CapabilityDenied{DeniedKind::CredentialNotNamed, std::string(*credential), {}};
    if (!refusal) {
      for (const auto& h : headers) {
        // The name is trimmed and lowered for the lookup, but the refusal reports it as the caller
        // wrote it.
        if (!cap.headers.contains(ascii_lower(trim_ascii(h)))) {
          refusal = CapabilityDenied{DeniedKind::HeaderNotNamed, h, {}};
          break;
        }
      }
    }
    if (!refusal) return std::nullopt;
    // If one capability fails on the host (1) and another on the method (3), the method refusal is
    // kept. Among equal ranks the first one stays.
    if (!kept || rank(refusal->kind) > rank(kept->kind)) kept = std::move(refusal);
  }
  // http is not empty and no capability passed, so kept holds a value. Suppose one capability
  // names host a without credentials and another names host b with credential k. Sending k to a
  // fails with CredentialNotNamed in the first, yet the second declares k, so the answer becomes
  // CredentialNotPaired.
  if (credential && kept->kind == DeniedKind::CredentialNotNamed) {
    for (const auto& cap : http)
      if (cap.credentials.contains(std::string(*credential)))
        return CapabilityDenied{DeniedKind::CredentialNotPaired, std::string(*credential),
                                std::string(url)};
  }
  return kept;
}

}  // namespace kelno::core::capability
