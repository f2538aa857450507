/*
 * Splits a JSON array in one pass that tracks only strings and bracket depth. Commas at depth 1
 * end an element, and the bracket that returns the depth to 0 ends the last one. The slices view
 * the caller's text, which must outlive them.
 */
#include "core/json/array_spans.hpp"

#include <cstddef>

#include "core/json/json_reader.hpp"

namespace kelno::core {

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::vector<std::string_view>> array_element_spans(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_white(text[at])) ++at;
  if (at == text.size() || text[at] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t depth = 1;
  std::size_t from = ++at;
  bool closed = false;
  for (; at < text.size() && !closed; ++at) {
    switch (text[at]) {
      case '"':
        // To the closing quote; a backslash always escapes the next byte.
        for (++at; at < text.size() && text[at] != '"'; ++at) {
          if (text[at] == '\\') ++at;
        }
        // A backslash as the last byte steps at past the end, hence >= rather than ==.
        if (at >= text.size()) return std::nullopt;
        break;
      case '[':
      case '{':
        // The whole text's read counts the outer array too.
        if (++depth + 1 >= JsonCursor::kDepthLimit) return std::nullopt;
        break;
      case ']':
      case '}':
        if (--depth > 0) break;
        // Both bracket kinds share one count, so only the outer pair is matched here; [1,[2}]
        // passes and is left to the element's own read.
        if (text[at] != ']') return std::nullopt;
        out.push_back(text.substr(from, at - from));
        closed = true;
        break;
      case ',':
        if (depth == 1) {
          out.push_back(text.substr(from, at - from));
          from = at + 1;
        }
        break;
      default:
        break;
    }
  }
  if (!closed) return std::nullopt;
  for (; at < text.size(); ++at) {
    if (!is_white(text[at])) return std::nullopt;
  }
  // "[]" and "[ ]": no element to read apart.
  if (out.size() == 1 && out.front().find_first_not_of(" \t\n\r") == std::string_view::npos) return std::nullopt;
  return out;
}

}  // namespace kelno::core
