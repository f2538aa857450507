/*
 * Turns a namespace pattern into a scope, tests namespaces against it, and refuses texts that an
 * operation cannot take. NsScope::parse rules out the bad star forms one after another, each step
 * relying on those before it, and matches then works on the stored base and separator without
 * looking at the pattern again. The two require functions use no scope: require_writable_ns first
 * runs require_exact_ns and then inspects the characters one by one.
 */
#include "core/authz/ns_scope.hpp"

#include <cstdio>

#include "core/json/debug_quote.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core {

NsScope::NsScope(Exact exact) : value_(std::move(exact)) {}
// Takes the parts as given; the rules for base and separator are checked in parse alone.
NsScope::NsScope(Prefix prefix) : value_(std::move(prefix)) {}
namespace {

Result<NsScope> refuse(std::string message) {
  return std::unexpected(KelnoError::validation(std::move(message)));
}

// White space, controls, and the formatting characters that render as
// nothing: each turns a namespace into one nobody can type back.
bool is_unspellable(char32_t cp) {
  if (is_white_space(cp)) return true;
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  return cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0xFEFF;
}

}  // namespace

Result<NsScope> NsScope::parse(std::string_view pattern) {
  if (pattern.find('*') == std::string_view::npos) return NsScope(Exact{std::string(pattern)});
  const std::string p(pattern);
  // The pattern holds a '*' by now, so it is not empty and back() is defined.
  if (pattern.back() != '*') {
    return refuse("namespace pattern \"" + p +
                  "\": '*' is only valid as the trailing character (e.g. \"org.*\")");
  }
  const std::string_view head = pattern.substr(0, pattern.size() - 1);
  if (head.find('*') != std::string_view::npos) {
    return refuse("namespace pattern \"" + p +
                  "\": only one '*' is allowed, as the trailing character (e.g. \"org.*\")");
  }
  if (head.empty()) {
    return refuse(
        "namespace pattern \"*\": a prefix scope needs a base namespace (e.g. \"org.*\"); "
        "\"every namespace\" is not a recall scope");
  }
  // The last whole character of head, found walking forward.
  std::size_t last_start = 0;
  char32_t last = 0;
  // For "org." this ends with last_start 3 and last '.'. The head is not empty, so the loop runs
  // at least once, and a separator of several bytes is still taken whole.
  for (std::size_t pos = 0; pos < head.size();) {
    last_start = pos;
    last = decode_utf8(head, pos);
  }
  const std::string h(head);
  if (is_alphanumeric(last)) {
    return refuse("namespace pattern \"" + p + "\": '*' must follow a separator \u2014 write \"" + h +
                  ".*\" to select \"" + h + "\" and its descendants (" + h + ".x, " + h + ".y.z); \"" + p +
                  "\" would ambiguously match unrelated names sharing the spelling");
  }
  // The separator is the only character, as in ".*", so nothing is left to serve as the base.
  if (last_start == 0) {
    std::string sep;
    append_utf8(sep, last);
    return refuse("namespace pattern \"" + p +
                  "\": a prefix scope needs a base namespace before the separator (e.g. \"org" + sep + "*\")");
  }
  // "org.*" is stored as base "org" and separator '.'.
  return NsScope(Prefix{std::string(head.substr(0, last_start)), last});
}

bool NsScope::matches(std::string_view ns) const {
  if (const auto* exact = std::get_if<Exact>(&value_)) return ns == exact->namespace_;
  const auto& prefix = std::get<Prefix>(value_);
  if (ns == prefix.base) return true;
  // With base "org", "org.hr" leaves ".hr", which begins with the separator and matches, while
  // "orgchart" leaves "chart" and does not. The length test drops names that have nothing after
  // the base.
  if (ns.size() <= prefix.base.size() || !ns.starts_with(prefix.base)) return false;
  std::string sep;
  append_utf8(sep, prefix.separator);
  return ns.substr(prefix.base.size()).starts_with(sep);
}

Result<void> require_exact_ns(std::string_view what, std::string_view ns) {
  if (ns.find('*') == std::string_view::npos) return {};
  std::string message(what);
  message.append(" takes an exact namespace, not a pattern (got \"")
      .append(ns)
      .append("\"): '*' is reserved for read scoping (e.g. RECALL \u2026 WHERE namespace = \"org.*\")");
  return std::unexpected(KelnoError::validation(std::move(message)));
}

Result<void> require_writable_ns(std::string_view ns) {
  KELNO_TRY_VOID(require_exact_ns("a grain write", ns));
  for (std::size_t pos = 0; pos < ns.size();) {
    // decode_utf8 moves pos past the character, so its start is kept for the message: the blank in
    // "a b" is reported as U+0020 at byte 1.
    const std::size_t at = pos;
    const char32_t cp = decode_utf8(ns, pos);
    if (!is_unspellable(cp)) continue;
    char code[16];
    std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(cp));
    std::string message = "a grain write takes a spellable namespace (got ";
    append_quote_debug(message, ns);
    message.append(": U+")
        .append(code)
        .append(" at byte ")
        .append(std::to_string(at))
        .append(
            "): a namespace is an identifier, and whitespace or an invisible character in one is a splice, "
            "a quoting accident or a bad paste. It would be accepted everywhere and found nowhere \u2014 "
            "grains written under it are invisible to every reader that names the namespace you meant");
    return std::unexpected(KelnoError::validation(std::move(message)));
  }
  return {};
}

}  // namespace kelno::core
