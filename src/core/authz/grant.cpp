/*
 * Turns a grant into its stored text and back. Writing sorts both lists and drops repeats, so
 * grants with the same entries in another order give the same text. Reading keeps the order it
 * finds, and an empty namespace list comes back as the single entry "*", so a round trip preserves
 * the text but not always an equal Grant.
 */
#include "core/authz/grant.hpp"

#include <algorithm>

#include "core/json/debug_quote.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core {
namespace {

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_utf8(text, next))) break;
    begin = next;
  }
  // Walk forward once more, remembering where the trailing run of white
  // space starts; UTF-8 cannot be decoded backwards reliably.
  std::size_t end = begin;
  // In "a b " the end moves to 1 after the "a", stays there over the inner blank, moves to 3 after
  // the "b" and ignores the last blank. Text that is all white space leaves begin and end equal,
  // which gives an empty view.
  std::size_t pos = begin;
  while (pos < text.size()) {
    const char32_t cp = decode_utf8(text, pos);
    if (!is_white_space(cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

// Gives at least one piece, and keeps empty ones: "a,,b" gives three, so the caller can refuse the
// gap.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

void append_sorted_unique(std::string& out, std::vector<std::string_view> parts) {
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(parts[i]);
  }
}

}  // namespace

std::string Grant::to_object_string() const {
  std::vector<std::string_view> verb_names;
  verb_names.reserve(verbs.size());
  for (Verb v : verbs) verb_names.push_back(verb_name(v));
  std::string out;
  append_sorted_unique(out, std::move(verb_names));
  out.append(" ON ");
  if (namespaces.empty()) {
    out.push_back('*');
  } else {
    append_sorted_unique(out, std::vector<std::string_view>(namespaces.begin(), namespaces.end()));
  }
  return out;
}

Result<Grant> Grant::from_object_string(std::string_view text) {
  constexpr std::string_view kOn = " ON ";
  // Only the first " ON " splits, so "read ON b ON c" has the one namespace "b ON c".
  const std::size_t split = text.find(kOn);
  if (split == std::string_view::npos) {
    std::string message = "malformed grant object ";
    append_quote_debug(message, text);
    message.append(" \u2014 expected \"<verbs> ON <namespaces>\"");
    return std::unexpected(KelnoError::validation(std::move(message)));
  }
  Grant grant;
  for (std::string_view piece : split_commas(text.substr(0, split))) {
    // No verb has an empty name, so the empty piece in "read, ON x" is refused here.
    KELNO_TRY(Verb verb, parse_verb(trim_white_space(piece)));
    if (std::find(grant.verbs.begin(), grant.verbs.end(), verb) == grant.verbs.end()) {
      grant.verbs.push_back(verb);
    }
  }
  for (std::string_view piece : split_commas(text.substr(split + kOn.size()))) {
    const std::string_view ns = trim_white_space(piece);
    if (ns.empty()) {
      std::string message = "grant object ";
      append_quote_debug(message, text);
      message.append(" has an empty namespace");
      return std::unexpected(KelnoError::validation(std::move(message)));
    }
    if (std::find(grant.namespaces.begin(), grant.namespaces.end(), ns) == grant.namespaces.end()) {
      grant.namespaces.emplace_back(ns);
    }
  }
  return grant;
}

}  // namespace kelno::core
