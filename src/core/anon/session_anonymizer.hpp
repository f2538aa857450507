#pragma once
// The session anonymizer: turns scanned spans into placeholder tokens,
// masks, generalizations or redactions under a policy, and keeps the two-way
// token mapping of the pseudonyms so later text can be rehydrated.
//
// Tokens are per-category counters unique within the anonymizer, or, with a
// 32-byte token key, the first 4 bytes of HMAC-SHA-256(key, category 0x1E
// value) in hex, so one value gets one token wherever the key is the same.
//
// Lifecycle: create / create_keyed → optional seed → any number of
// token_for / transform_text_with / transform_value (which only add
// mappings) and evict_to / scrub_values (which remove them) → into_mapping.
// Not internally locked: a shared anonymizer lives behind its owner's lock.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/anon/anon_policy.hpp"
#include "core/anon/rehydrate.hpp"
#include "core/anon/scan.hpp"
#include "core/result.hpp"

namespace kelno::core::anon {

using TokenKey = std::array<std::uint8_t, 32>;
using TokenPair = std::pair<std::string, std::string>;  // (token, value)

struct AnonOutcome {
  std::string text;
  TokenMapping mapping;
  std::string mapping_id;  // 16 lower-case hex digits
  std::size_t replaced = 0;
};

class SessionAnonymizer {
 public:
  // Refuses an invalid policy, and scope "memory" (which needs a key).
  static Result<SessionAnonymizer> create(AnonPolicy policy);
  // Any scope; every new token is value-derived under `token_key`.
  static Result<SessionAnonymizer> create_keyed(AnonPolicy policy, const TokenKey& token_key);

  SessionAnonymizer(const SessionAnonymizer&) = default;
  SessionAnonymizer& operator=(const SessionAnonymizer&) = default;
  SessionAnonymizer(SessionAnonymizer&&) = default;
  SessionAnonymizer& operator=(SessionAnonymizer&&) = default;
  ~SessionAnonymizer();

  // Preloads (token, value) pairs, e.g. from the vault; counters move past
  // seeded numbers so they are never issued again.
  void seed(const std::vector<TokenPair>& pairs);

  std::string token_for(std::string_view category, std::string_view value);

  // Scans `text` and replaces every span; returns the NFC result and the
  // number of spans replaced. On failure nothing changes.
  Result<std::pair<std::string, std::size_t>> transform_text_with(std::string_view text,
                                                                  const std::vector<std::string>& known_identities,
                                                                  const DetectorBackends& backends);

  // The category's action applied to one whole value, without scanning.
  std::string transform_value(std::string_view category, std::string_view value);

  // Forgets every mapping whose plain value is one of `values`.
  std::size_t scrub_values(const std::vector<std::string>& values);

  // Keeps at most `limit` mappings, dropping the oldest first.
  void evict_to(std::size_t limit);

  // HMAC over the written policy, its scope and the whole mapping; a missing
  // key stands for 32 zero bytes. Independent of any text.
  std::string mapping_id(std::optional<std::string_view> key) const;

  TokenMapping into_mapping() &&;

  const AnonPolicy& policy() const { return policy_; }
  const TokenMapping& mapping() const { return reverse_; }
  // Mappings created by token_for since the last take, for the owner to
  // persist.
  std::vector<TokenPair> take_fresh();
  const std::vector<TokenPair>& fresh() const { return fresh_; }

 private:
  using Key = std::pair<std::string, std::string>;  // (category, value)

  // Out of line: it builds every member container, which each includer
  // would otherwise instantiate.
  explicit SessionAnonymizer(AnonPolicy policy);

  AnonPolicy policy_;
  std::deque<Key> order_;
  std::vector<TokenPair> fresh_;
  std::map<Key, std::string> forward_;
  std::map<std::string, std::uint64_t, std::less<>> counters_;
  TokenMapping reverse_;
  std::set<std::string, std::less<>> reserved_;
  std::optional<TokenKey> token_key_;
};

// The value-derived token: `template_text` filled with the upper-cased
// category and 8 hex digits of HMAC-SHA-256(key, category 0x1E value).
std::string derived_token(std::string_view template_text, const TokenKey& token_key, std::string_view category,
                          std::string_view value);

// One-shot pseudonymization of a text with no detector backends. `key` (raw
// bytes, any length) keys the mapping id; with scope "memory" it also keys
// the tokens and is then required.
Result<AnonOutcome> anonymize(std::string_view text, const AnonPolicy& policy,
                              const std::vector<std::string>& known_identities, std::optional<std::string_view> key);

}  // namespace kelno::core::anon
