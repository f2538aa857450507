/*
 * Turns a namespace pattern into either an exact scope or a base-plus-separator prefix scope, and
 * tests namespaces against it; a star is accepted only at the end, right after a separator.
 */
#include "store/ns_scope.hpp"

#include <unicode/uchar.h>


namespace kelno::store {
namespace {

// The last code point of a UTF-8 text and the byte where it starts.
std::pair<char32_t, std::size_t> last_code_point(std::string_view text) {
  // The text must not be empty, or this subtraction wraps; the loop then steps back over
  // continuation bytes (10xxxxxx) to the lead byte.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data() + start);
  const std::size_t n = text.size() - start;
  char32_t cp = p[0];
  if (n == 2) cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  else if (n == 3) cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
  else if (n == 4) cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  return {cp, start};
}

}  // namespace

core::Result<NsScope> NsScope::parse(std::string_view pattern) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return NsScope::exact(std::string(pattern));
  if (pattern == "*")
    return std::unexpected(core::KelnoError::validation(
        "namespace pattern '*' has no base namespace; name the namespace prefix, e.g. 'org.*'"));
  if (pattern.find('*', star + 1) != std::string_view::npos)
    return std::unexpected(core::KelnoError::validation(
        "namespace pattern '" + std::string(pattern) + "' has more than one '*'"));
  if (star != pattern.size() - 1)
    return std::unexpected(core::KelnoError::validation(
        "namespace pattern '" + std::string(pattern) + "' must end with its only '*'"));
  // The checks above leave the star last but not first, so the head has at least one byte, as
  // last_code_point needs.
  const std::string_view head = pattern.substr(0, star);
  auto [sep, sep_at] = last_code_point(head);
  // Judged on the whole code point, so a multi-byte letter is refused like an ASCII one.
  if (u_isalnum(static_cast<UChar32>(sep)))
    return std::unexpected(core::KelnoError::validation(
        "namespace pattern '" + std::string(pattern) +
        "' must put a separator before its '*' (e.g. 'org.*'), not a letter or digit"));
  if (sep_at == 0)
    return std::unexpected(core::KelnoError::validation(
        "namespace pattern '" + std::string(pattern) + "' has an empty base before its separator"));
  // 'org.*' is kept as base 'org' and separator '.'.
  return NsScope(std::string(head.substr(0, sep_at)), std::string(head.substr(sep_at)), true);
}

bool NsScope::matches(std::string_view ns) const {
  if (!prefix_) return ns == base_;
  if (ns == base_) return true;
  // Under 'org.*', 'org.team' matches but 'organic' does not, because the separator must follow
  // the base.
  return ns.starts_with(base_) && ns.substr(base_.size()).starts_with(separator_);
}

}  // namespace kelno::store
