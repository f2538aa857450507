/*
 * Parses comma-separated option texts into credentials, an allow-list and per-tool grants, and
 * starts a Broker from them. Each parser stops at its first bad entry and returns the message as
 * the error. build runs them in turn, applies the one rule that spans two options, starts the
 * broker and then binds the credential owners. Nothing is cached: every call parses the option
 * texts again.
 */
#include "run/egress_options/egress_options.hpp"

#include <algorithm>
#include <set>

#include "core/text/fill.hpp"
#include "core/text/trim.hpp"

namespace kelno::run::egress_options {
namespace {

using broker::CallerGrant;
using broker::CredentialSource;
using broker::EgressGrants;
using broker::quote_entry;
using core::fill;
using core::trim_white_space;

constexpr std::string_view kExampleHost = "api.example.com";

// Pieces of `text` cut at every `sep`, stripped, empty ones dropped.
std::vector<std::string_view> list_items(std::string_view text, char sep) {
  // " a,,b " cut at commas gives "a" and "b". The items are views into text, so text must outlive
  // them. After the last piece start becomes size + 1, which ends the loop.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = trim_white_space(text.substr(start, end - start));
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

// Segments cut at every `sep`, kept as written (empty ones too).
std::vector<std::string_view> segments(std::string_view text, char sep) {
  // Empty segments must stay because position carries the meaning: "t::GET" gives "t", "" and
  // "GET", a tool with a method and no credentials. The result has at least one element, so
  // parts[0] exists even for empty text.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct ParsedGrants {
  EgressGrants grants;
  std::map<std::string, std::string, std::less<>> entry_of;  // tool -> the entry that granted it
};

std::expected<ParsedGrants, std::string> parse_grants(const std::optional<std::string>& text) {
  ParsedGrants out;
  if (!text) return out;
  for (std::string_view entry : list_items(*text, ',')) {
    if (entry.find("://") != std::string_view::npos)
      return std::unexpected(fill(
          "tool_egress {}: pair a credential with a BARE hostname (cred@{}), not a URL — tool_egress is "
          "colon-delimited, so a scheme or port would tear it apart; scheme and port are narrowed by allow_hosts",
          {quote_entry(entry), kExampleHost}));
    auto parts = segments(entry, ':');
    std::string_view tool = trim_white_space(parts[0]);
    if (tool.empty())
      return std::unexpected(
          fill("tool_egress: expected tool:cred[@host]+cred[@host]:METHOD+METHOD, got {}", {quote_entry(entry)}));
    CallerGrant grant;
    if (parts.size() > 1) {
      for (std::string_view piece : list_items(parts[1], '+')) {
        std::size_t at = piece.find('@');
        if (at == std::string_view::npos) {
          // A credential without a host is accepted at this stage; build refuses it when
          // allow_hosts is not set.
          grant = std::move(grant).credential(piece);
          continue;
        }
        std::string_view name = trim_white_space(piece.substr(0, at));
        if (name.empty())
          return std::unexpected(
              fill("tool_egress {}: {} has no credential name before '@'", {quote_entry(entry), quote_entry(piece)}));
        auto host = core::capability::AllowedHost::parse_host_pattern(piece.substr(at + 1), "tool_egress");
        if (!host) return std::unexpected(std::move(host).error());
        grant = std::move(grant).credential_for(name, {std::move(*host)});
      }
    }
    if (parts.size() > 2) {
      for (std::string_view piece : list_items(parts[2], '+')) {
        // The method is compared and stored in upper case, so "get" works, while the error quotes
        // the piece as it was typed.
        std::string upper(piece);
        for (char& c : upper)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
        if (std::find(std::begin(kMethods), std::end(kMethods), upper) == std::end(kMethods)) {
          // "t:cred@host:8443" puts 8443 where a method belongs, hence the extra hint for a piece
          // made of digits.
          std::string_view suffix =
              all_digits(piece) ? " — if you meant a port, drop it: a credential↔host pairing names the host, and "
                                  "the port is narrowed by allow_hosts"
                                : "";
          return std::unexpected(fill(
              "tool_egress {}: {} is not an HTTP method; accepted: GET, HEAD, POST, PUT, PATCH, DELETE{}",
              {quote_entry(entry), quote_entry(piece), suffix}));
        }
        grant = std::move(grant).method(upper);
      }
    }
    out.grants = std::move(out.grants).grant(tool, std::move(grant));
    out.entry_of.insert_or_assign(std::string(tool), std::string(entry));
  }
  return out;
}

}  // namespace

// Returns the entries in the order they were declared, or the first error. An unset option gives
// an empty list, not an error.
std::expected<std::vector<CredentialEntry>, std::string> EgressOptions::credential_sources() const {
  std::vector<CredentialEntry> out;
  if (!credentials) return out;
  std::set<std::string, std::less<>> names;
  const std::vector<std::string> env_names = resolver_env_list();
  for (std::string_view entry : list_items(*credentials, ',')) {
    // The first '=' divides name from source, so later ones stay in the source: "a=cmd:x --k=v"
    // has the source "cmd:x --k=v".
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected(fill(
          "credentials: expected name=ENV_VAR[@principal], name[@principal]=cmd:COMMAND, or "
          "name[@principal]=vault:PATH#FIELD (any of them optionally prefixed header:NAME=), got {} — note that a "
          "comma separates credentials, so a resolver command containing one belongs in a script",
          {quote_entry(entry)}));
    std::string_view name_side = trim_white_space(entry.substr(0, eq));
    std::string_view name = name_side;
    std::optional<std::string> principal;
    // For "db@ops=vault:p#f" the name is "db" and the principal "ops". Only the left side of '='
    // is searched, so an '@' inside the source is left to from_spec.
    if (std::size_t at = name_side.find('@'); at != std::string_view::npos) {
      std::string_view p = trim_white_space(name_side.substr(at + 1));
      // "db@=X" is refused, since reading it as unbound would quietly drop an owner the entry set
      // out to name.
      if (p.empty())
        return std::unexpected(fill(
            "credentials {}: empty principal after '@' — write name=SOURCE for an unbound credential, or "
            "name@principal=SOURCE to bind one",
            {quote_entry(entry)}));
      principal = std::string(p);
      name = trim_white_space(name_side.substr(0, at));
    }
    if (name.empty()) return std::unexpected(fill("credentials {}: the credential has no name", {quote_entry(entry)}));
    // One name stands for one credential: a second declaration would
    // silently replace the first's source while keeping its owner.
    if (names.contains(name))
      return std::unexpected(fill("credentials {}: names credential {} a second time — declare each credential once",
                                  {quote_entry(entry), quote_entry(name)}));
    names.insert(std::string(name));
    auto source = CredentialSource::from_spec(trim_white_space(entry.substr(eq + 1)));
    if (!source) return std::unexpected(std::move(source).error());
    if (principal && source->second)
      return std::unexpected(
          fill("credentials {}: names a principal on both sides of '=' — pick one", {quote_entry(entry)}));
    // From here on it no longer matters which side of '=' named the principal; neither side naming
    // one leaves the credential unbound.
    if (!principal) principal = std::move(source->second);
    out.push_back(CredentialEntry{
        std::string(name),
        CredentialSource::with_resolver_config(std::move(source->first), credential_ttl_secs, env_names),
        std::move(principal)});
  }
  return out;
}

// Makes the same checks as credential_sources but drops the principals, so a caller that needs
// owners must use that method or build. Names are already unique, so no insert replaces an earlier
// one.
std::expected<std::map<std::string, CredentialSource, std::less<>>, std::string> EgressOptions::unowned_credentials()
    const {
  auto entries = credential_sources();
  if (!entries) return std::unexpected(std::move(entries).error());
  std::map<std::string, CredentialSource, std::less<>> out;
  for (auto& e : *entries) out.insert_or_assign(std::move(e.name), std::move(e.source));
  return out;
}

std::expected<egress::EgressPolicy, std::string> EgressOptions::policy() const {
  // Unset and blank differ: no allow_hosts permits every URL, while a text such as " , " gives an
  // empty array, which permits none.
  if (!allow_hosts) return egress::EgressPolicy::unrestricted();
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view entry : list_items(*allow_hosts, ',')) list.push_back(std::string(entry));
  nlohmann::json config = nlohmann::json::object();
  // This key must match the one from_config looks up. With any other spelling it would find no
  // member and return the unrestricted policy.
  config["int:allowed_outbound_hosts"] = std::move(list);
  return egress::EgressPolicy::from_config(&config);
}

// Gives the grants without the pairing rule that build applies when allow_hosts is not set.
std::expected<EgressGrants, std::string> EgressOptions::grants() const {
  auto parsed = parse_grants(tool_egress);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return std::move(parsed->grants);
}

std::expected<std::shared_ptr<broker::Broker>, std::string> EgressOptions::build() const {
  // Success with a null pointer means that no broker was asked for, so callers must test the
  // pointer as well as the result. resolver_env on its own does not start a broker; an option that
  // is set but blank does.
  if (!credentials && !allow_hosts && !tool_egress) return std::shared_ptr<broker::Broker>{};
  auto entries = credential_sources();
  if (!entries) return std::unexpected(std::move(entries).error());
  std::vector<std::pair<std::string, std::string>> owners;
  std::map<std::string, CredentialSource, std::less<>> table;
  for (auto& e : *entries) {
    // Copies the name, because the next statement moves it out of the entry.
    if (e.principal) owners.emplace_back(e.name, *e.principal);
    table.insert_or_assign(std::move(e.name), std::move(e.source));
  }
  auto pol = policy();
  if (!pol) return std::unexpected(std::move(pol).error());
  auto parsed = parse_grants(tool_egress);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  // Without an allow-list nothing bounds where an unpaired credential may
  // be sent, so a grant must pair each credential with its host.
  if (!allow_hosts) {
    // parse_grants fills entry_of beside each grant it adds, which the at() call in the message
    // relies on.
    for (const auto& [tool, grant] : parsed->grants.callers)
      for (const auto& [name, hosts] : grant.credentials)
        if (hosts.empty())
          return std::unexpected(fill(
              "tool_egress {}: grants credential {} to any host, and no allow_hosts narrows where it may go — "
              "pair it with its host ({}@<host>) or name the hosts with allow_hosts",
              {quote_entry(parsed->entry_of.at(tool)), quote_entry(name), name}));
  }
  // The policy, table and grants are moved away here, so every check that reads them has to come
  // earlier.
  auto started = broker::Broker::start(std::move(*pol), std::move(table), std::move(parsed->grants), "RUN-E022");
  if (!started) return std::unexpected(std::move(started).error());
  // Owners can be bound only on a started broker. Doing it before the return means the caller
  // never receives one whose declared owners are still missing.
  for (auto& [name, principal] : owners) (*started)->bind_credential_owner(name, principal);
  return std::move(*started);
}

// Unset and blank both give an empty list. The names are copied into strings, so the result does
// not point into resolver_env.
std::vector<std::string> EgressOptions::resolver_env_list() const {
  std::vector<std::string> out;
  if (!resolver_env) return out;
  for (std::string_view name : list_items(*resolver_env, ',')) out.emplace_back(name);
  return out;
}

}  // namespace kelno::run::egress_options
