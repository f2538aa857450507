/*
 * Searches the text by its length, so a NUL is found wherever it stands, and names the field in
 * the error.
 */
#include "core/text/null_bytes.hpp"

#include "core/text/fill.hpp"

namespace kelno::core {

Result<void> refuse_null_bytes(std::string_view field, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return std::unexpected(KelnoError::validation(
      fill("field '{}' contains null bytes, which are not permitted in text fields", {field})));
}

}  // namespace kelno::core
