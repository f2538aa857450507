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

bool is_alias(std::string_view alias) {
  if (alias.empty()) return false;
  for (const char c : alias) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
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
  if (own_dsn && store::same_postgres_memory(*own_dsn, target)) {
    return std::unexpected(KelnoError::validation(
        "mount \"" + std::string(alias) +
        "\" names the same postgres memory as this handle \u2014 a mount is a SECOND store; mounting the primary "
        "would read every row twice"));
  }
  KELNO_TRY(auto store, store::open_mount(target));
  mount(std::string(alias), std::move(store));
  return {};
}

}  // namespace kelno::cal
