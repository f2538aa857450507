/*
 * Checks the pieces of a grant and gathers them into one value, stopping at the first piece that
 * fails, so no partly filled grant is returned. The principal is only checked for blankness and is
 * not put into the result; the caller has to keep it.
 */
#include "cal/facade/grant_parts.hpp"

#include <algorithm>

#include "core/json/debug_quote.hpp"
#include "core/text/unicode.hpp"

namespace kelno::cal {
namespace {

// Empty text counts as blank, since the loop finds nothing to reject. decode_utf8 moves pos on,
// which is what ends the loop.
bool is_blank_text(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!core::is_white_space(core::decode_utf8(text, pos))) return false;
  }
  return true;
}

core::Result<core::Grant> refuse(std::string message) {
  return std::unexpected(core::KelnoError::validation(std::move(message)));
}

}  // namespace

core::Result<core::Grant> parse_grant_parts(std::string_view principal, const std::vector<std::string>& verbs,
                                            const std::vector<std::string>& namespaces) {
  if (is_blank_text(principal)) return refuse("empty principal");
  if (verbs.empty()) return refuse("no verbs named");
  core::Grant grant;
  for (const std::string& text : verbs) {
    KELNO_TRY(core::Verb verb, core::parse_verb(text));
    if (std::find(grant.verbs.begin(), grant.verbs.end(), verb) == grant.verbs.end()) grant.verbs.push_back(verb);
  }
  if (namespaces.empty()) {
    grant.namespaces.emplace_back("*");
    return grant;
  }
  for (const std::string& ns : namespaces) {
    if (is_blank_text(ns)) return refuse("empty namespace");
    // Only a lone "*" may hold a star: "team*" and "**" are both refused.
    if (ns != "*" && ns.find('*') != std::string::npos) {
      std::string message = "grants take exact namespaces or `*` (got ";
      core::append_quote_debug(message, ns);
      message.append(
          "): prefix patterns are a recall scope, not a grant scope \u2014 grant each namespace, or `*`");
      return refuse(std::move(message));
    }
    grant.namespaces.push_back(ns);
  }
  return grant;
}

}  // namespace kelno::cal
