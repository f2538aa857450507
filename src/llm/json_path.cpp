/*
 * Walks a parsed JSON tree one pointer segment at a time, and the text helper is built on that
 * walk. The pointers handed out refer into the caller's tree, so they hold only while that tree
 * lives unchanged.
 */
#include "llm/json_path.hpp"

namespace kelno::llm {

const core::Json* find_path(const core::Json& value, std::string_view pointer) {
  const core::Json* at = &value;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t next = pointer.find('/');
    const std::string_view segment = pointer.substr(0, next);
    // The rest keeps its leading slash for the next round: "/choices/0" yields "choices" and
    // leaves "/0".
    pointer = next == std::string_view::npos ? std::string_view{} : pointer.substr(next);
    if (at->is_object()) {
      auto it = at->find(segment);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // Nine digits at most keep the index below 1,000,000,000, so the multiplication cannot
      // overflow.
      if (segment.empty() || segment.size() > 9) return nullptr;
      std::size_t index = 0;
      for (char c : segment) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

const std::string* text_at(const core::Json& value, std::string_view pointer) {
  const core::Json* v = find_path(value, pointer);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> count_of(const core::Json* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned goes first, so counts above the signed 64-bit range survive.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const std::int64_t v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace kelno::llm
