/*
 * Replaces tokens in one pass over the normalized text: it collects the matches of each mapped
 * token, sorts them by position, and copies the text with values put in. The finished output is
 * then searched for token-shaped strings the mapping lacks.
 */
#include "core/anon/rehydrate.hpp"

#include <algorithm>

#include "core/anon/scan.hpp"
#include "core/anon/token_template.hpp"
#include "core/json/json_reader.hpp"

namespace kelno::core::anon {
namespace {

JsonResult<TokenMapping> read_mapping(std::string_view text) {
  JsonCursor c(text);
  KELNO_TRY_VOID(c.begin_object());
  TokenMapping mapping;
  while (true) {
    KELNO_TRY(std::optional<std::string> key, c.next_key());
    if (!key) break;
    KELNO_TRY(std::string value, c.read_string());
    mapping.insert_or_assign(std::move(*key), std::move(value));
  }
  KELNO_TRY_VOID(c.finish());
  return mapping;
}

}  // namespace

Result<TokenMapping> mapping_from_json(std::string_view text) {
  auto mapping = read_mapping(text);
  if (!mapping) {
    return std::unexpected(KelnoError::validation("invalid anonymization mapping: " + mapping.error().to_string()));
  }
  return std::move(*mapping);
}

Result<RehydrateOutcome> rehydrate_with_template(std::string_view text, const TokenMapping& mapping,
                                                 std::string_view template_text) {
  KELNO_TRY(std::string t, nfc(text));
  // An empty token matches at every position and advances the search below by 0, so that loop
  // would never end.
  if (mapping.contains(std::string_view())) {
    return std::unexpected(KelnoError::validation("invalid anonymization mapping: empty placeholder key"));
  }
  struct Occurrence {
    std::size_t at;
    // Points into the mapping, which stays unchanged while the matches are in use.
    const std::string* token;
    const std::string* value;
  };
  std::vector<Occurrence> found;
  for (const auto& [token, value] : mapping) {
    for (std::size_t at = t.find(token); at != std::string::npos; at = t.find(token, at + token.size())) {
      found.push_back({at, &token, &value});
    }
  }
  std::sort(found.begin(), found.end(), [](const Occurrence& a, const Occurrence& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.token->size() > b.token->size();
  });
  RehydrateOutcome out;
  std::size_t done = 0;
  for (const Occurrence& o : found) {
    // Drops matches that begin inside text already replaced. With tokens "AB" and "ABC" in "ABCD",
    // both start at 0; "ABC" sorts first and sets done to 3, so "AB" is skipped.
    if (o.at < done) continue;
    out.text.append(t, done, o.at - done);
    out.text += *o.value;
    ++out.replaced;
    done = o.at + o.token->size();
  }
  out.text.append(t, done);
  for (const std::string& shaped : template_shaped_tokens(out.text, template_text)) {
    if (!mapping.contains(shaped)) out.unmatched.push_back(shaped);
  }
  return out;
}

}  // namespace kelno::core::anon
