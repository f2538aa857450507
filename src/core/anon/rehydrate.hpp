#pragma once
// Putting plain values back for the placeholder tokens in returned text, and
// reporting token-shaped strings that the mapping does not know (tokens a
// model invented or altered), so the caller can refuse or flag the answer.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelno::core::anon {

// Token → plain value, ordered by the token's bytes.
using TokenMapping = std::map<std::string, std::string, std::less<>>;

struct RehydrateOutcome {
  std::string text;                    // NFC
  std::size_t replaced = 0;            // token occurrences replaced
  std::vector<std::string> unmatched;  // unknown token-shaped strings, once each, by bytes
};

// A JSON object of string values; of a repeated name the later member wins.
// Failures: VAL-E001 "invalid anonymization mapping: …".
Result<TokenMapping> mapping_from_json(std::string_view text);

// Replaces every exact, non-overlapping occurrence of a mapped token (the
// longer token first where two start at one position). Values put back are
// not searched again.
Result<RehydrateOutcome> rehydrate_with_template(std::string_view text, const TokenMapping& mapping,
                                                 std::string_view template_text);

}  // namespace kelno::core::anon
