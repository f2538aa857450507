// Registering read-only mounts. A mount is a second store opened read-only
// with default options; its alias becomes a namespace prefix, so the alias
// must be a plain name that cannot itself contain the "." separator.
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "core/json/debug_quote.hpp"
#include "store/open.hpp"

namespace kelno::cal {
namespace {

using core::KelnoError;
using core::Result;

bool is_postgres_url(std::string_view text) {
  return text.starts_with("postgres://") || text.starts_with("postgresql://");
}

bool is_alias(std::string_view alias) {
  if (alias.empty()) return false;
  for (const char c : alias) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// `url` without its "provision" query parameter; every other byte kept.
std::string without_provision(std::string_view url) {
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, query));
  std::string_view rest = url.substr(query + 1);
  char sep = '?';
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    const std::string_view key = param.substr(0, param.find('='));
    if (key != "provision") {
      out.push_back(sep);
      out.append(param);
      sep = '&';
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// Whether two PostgreSQL URLs name one memory: byte-equal once the
// "provision" parameter (which only says whether to create the schema) is
// dropped. Texts that are not PostgreSQL URLs never match.
bool same_postgres_memory(std::string_view a, std::string_view b) {
  if (!is_postgres_url(a) || !is_postgres_url(b)) return false;
  return without_provision(a) == without_provision(b);
}

Result<std::unique_ptr<store::Kelno>> open_mount(std::string_view target) {
  if (is_postgres_url(target)) {
    return std::unexpected(KelnoError::storage("this build has no PostgreSQL backend"));
  }
  store::KelnoOptions options;
  options.read_only = true;
  auto opened = store::open_internal(target, std::move(options), store::TelemetryMode::Off);
  if (!opened && opened.error().code() == "STO-E004") {
    // A read-only open cannot re-stamp a declaration that differs from the
    // defaults; say how to get out of it.
    return std::unexpected(KelnoError::read_only(
        opened.error().payload() +
        " \u2014 a mount is opened read-only, and a read-only open cannot re-stamp a declaration. Open this memory "
        "read-write once with the settings it should declare, then mount it"));
  }
  return opened;
}

}  // namespace

Result<void> KelnoFacade::mount_read_only(std::string_view alias, std::string_view target,
                                          std::optional<std::string_view> own_dsn) {
  if (!is_alias(alias)) {
    std::string message = "mount alias ";
    core::append_quote_debug(message, alias);
    message.append(" is not a name: an alias is [A-Za-z0-9_-]+ and becomes a namespace prefix (\"alias.inner\")");
    return std::unexpected(KelnoError::validation(std::move(message)));
  }
  if (has_mount(alias)) {
    return std::unexpected(KelnoError::validation("mount alias \"" + std::string(alias) +
                                                  "\" is already mounted on this handle"));
  }
  if (own_dsn && same_postgres_memory(*own_dsn, target)) {
    return std::unexpected(KelnoError::validation(
        "mount \"" + std::string(alias) +
        "\" names the same postgres memory as this handle \u2014 a mount is a SECOND store; mounting the primary "
        "would read every row twice"));
  }
  KELNO_TRY(auto store, open_mount(target));
  mount(std::string(alias), std::move(store));
  return {};
}

}  // namespace kelno::cal
