/*
 * Rewrites detected spans according to the policy's action for their category and records the
 * pseudonyms it issues. Four containers describe each mapping: a lookup from category and value to
 * token, the reverse lookup, the insertion order used for eviction, and the list of new pairs the
 * owner has yet to take. Code that adds or removes a mapping must keep the first three in step.
 * Counters and reserved tokens only grow, so removing a mapping does not free its number for
 * another value.
 */
#include "core/anon/session_anonymizer.hpp"

#include <algorithm>
#include <charconv>

#include "core/anon/anon_text.hpp"
#include "core/anon/hmac.hpp"
#include "core/anon/token_template.hpp"
#include "core/text/hex.hpp"
#include "core/anon/value_actions.hpp"

namespace kelno::core::anon {
namespace {

// In anonymize the caller's key is used twice: with this label to derive the token key, and
// directly for the mapping id. Changing the label changes every token derived that way.
constexpr std::string_view kTokenKeyLabel = "kelno.anon.tokenkey.v1";

// The view points into the array, so the key must outlive it.
std::string_view as_bytes(const TokenKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// An optional "+" then decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_counter(std::string_view text) {
  // std::from_chars accepts no leading plus sign, so it is removed here.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checking the end pointer refuses partly numeric text: "12ab" would otherwise parse as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string derived_token(std::string_view template_text, const TokenKey& token_key, std::string_view category,
                          std::string_view value) {
  std::string message;
  message.reserve(category.size() + 1 + value.size());
  message.append(category);
  // The separator keeps the pair unambiguous: without it, category "ab" with value "c" and
  // category "a" with value "bc" would hash the same bytes.
  message.push_back('\x1E');
  message.append(value);
  Mac256 mac = hmac_sha256(as_bytes(token_key), message);
  // Four bytes of the MAC become the 8 hex digits of the token; the full MAC is wiped right after.
  const std::string id = core::lower_hex(std::string_view(reinterpret_cast<const char*>(mac.data()), 4));
  wipe(mac.data(), mac.size());
  return fill_template(template_text, category_upper(category), id);
}

SessionAnonymizer::SessionAnonymizer(AnonPolicy policy) : policy_(std::move(policy)) {}

// The exchange leaves an empty list behind, so a pair is handed out once.
std::vector<TokenPair> SessionAnonymizer::take_fresh() { return std::exchange(fresh_, {}); }

SessionAnonymizer::~SessionAnonymizer() {
  // Moving an optional that holds an array copies the array and leaves the source engaged, so a
  // moved-from anonymizer still has key bytes and wipes its own copy here.
  if (token_key_) wipe(token_key_->data(), token_key_->size());
}

Result<SessionAnonymizer> SessionAnonymizer::create(AnonPolicy policy) {
  KELNO_TRY_VOID(policy.validate());
  if (policy.scope == "memory") {
    return std::unexpected(KelnoError::validation(
        "anonymization scope \"memory\" needs a token key \xE2\x80\x94 use SessionAnonymizer::new_keyed (the store "
        "derives it from the file's encryption key)"));
  }
  return SessionAnonymizer(std::move(policy));
}

Result<SessionAnonymizer> SessionAnonymizer::create_keyed(AnonPolicy policy, const TokenKey& token_key) {
  KELNO_TRY_VOID(policy.validate());
  SessionAnonymizer anonymizer(std::move(policy));
  // The key is copied in; the caller keeps its own copy and has to wipe it, as anonymize does.
  anonymizer.token_key_ = token_key;
  return anonymizer;
}

void SessionAnonymizer::seed(const std::vector<TokenPair>& pairs) {
  for (const auto& [token, value] : pairs) {
    // A token that does not fit the policy's placeholder is still mapped and reserved, but under
    // the category "custom".
    std::string category = "custom";
    if (auto parts = parse_token_parts(policy_.placeholder, token)) {
      category = ascii_lower(parts->first);
      if (auto n = parse_counter(parts->second)) {
        std::uint64_t& counter = counters_[category];
        // The maximum makes the order of the pairs irrelevant: after numbers 7 and 3 the counter
        // stands at 7, and the next attempt is 8.
        counter = std::max(counter, *n);
      }
    }
    reserved_.insert(token);
    Key key{std::move(category), value};
    forward_.insert_or_assign(key, token);
    order_.push_back(std::move(key));
    // Seeded pairs stay out of `fresh_`, so the owner is not asked to persist them again.
    reverse_.insert_or_assign(token, value);
  }
}

// A known pair gets its existing token back. After eviction the same pair gets a new number in
// counter mode, but the same token again in keyed mode.
std::string SessionAnonymizer::token_for(std::string_view category, std::string_view value) {
  Key key{std::string(category), std::string(value)};
  if (const auto it = forward_.find(key); it != forward_.end()) return it->second;
  std::string token;
  if (token_key_) {
    token = derived_token(policy_.placeholder, *token_key_, category, value);
  } else {
    const std::string upper = category_upper(category);
    std::uint64_t& counter = counters_[key.first];
    // With the counter at 4 and the token for 5 reserved, the loop passes over 5 and issues 6.
    do {
      ++counter;
      token = fill_template(policy_.placeholder, upper, std::to_string(counter));
    } while (reserved_.contains(token));
  }
  forward_.emplace(key, token);
  order_.push_back(key);
  reverse_.insert_or_assign(token, key.second);
  fresh_.emplace_back(token, key.second);
  return token;
}

// Pseudonym is the one action that records a mapping; results of the others cannot be looked up
// later. Redact leaves the switch and ends at the marker below.
std::string SessionAnonymizer::transform_value(std::string_view category, std::string_view value) {
  const Action action = policy_.action_for(category);
  switch (action.kind()) {
    case Action::Kind::Allow:
      return std::string(value);
    case Action::Kind::Pseudonym:
      return token_for(category, value);
    case Action::Kind::Generalize:
      return generalize_value(action.bucket(), category, value);
    case Action::Kind::Mask:
      return mask_value(value);
    case Action::Kind::Redact:
      break;
  }
  return redaction_marker(category);
}

Result<std::pair<std::string, std::size_t>> SessionAnonymizer::transform_text_with(
    std::string_view text, const std::vector<std::string>& known_identities, const DetectorBackends& backends) {
  // The scan runs before any member is touched, so a failed scan leaves counters and mappings as
  // they were.
  KELNO_TRY(ScanOutcome outcome, scan_with(text, policy_, known_identities, backends));
  // Placeholder-shaped strings already in the text are reserved before any
  // token for it is issued, so a counter token never collides with them.
  for (const std::string& shaped : template_shaped_tokens(outcome.text, policy_.placeholder)) {
    reserved_.insert(shaped);
  }
  const std::string_view t = outcome.text;
  std::string out;
  out.reserve(t.size());
  std::size_t done = 0;
  // One forward pass is enough because the detections are sorted and do not overlap. For a span
  // 5..9 it copies bytes 0..5, appends the replacement and continues at 9.
  for (const Detection& d : outcome.detections) {
    out.append(t.substr(done, d.start - done));
    out += transform_value(d.category, t.substr(d.start, d.end - d.start));
    done = d.end;
  }
  out.append(t.substr(done));
  return std::pair{std::move(out), outcome.detections.size()};
}

std::size_t SessionAnonymizer::scrub_values(const std::vector<std::string>& values) {
  const auto listed = [&](const std::string& v) { return std::ranges::find(values, v) != values.end(); };
  // Keys are collected first, since erasing from the map inside the loop over it would invalidate
  // the iterator in use. One value may be listed under several categories, and each such entry
  // counts in the result.
  std::vector<Key> doomed;
  for (const auto& [key, token] : forward_) {
    if (listed(key.second)) doomed.push_back(key);
  }
  for (const Key& key : doomed) {
    const auto it = forward_.find(key);
    // The reverse entry goes first, because `it->second` is gone once the forward entry is erased.
    reverse_.erase(it->second);
    forward_.erase(it);
    std::erase(order_, key);
  }
  // Pairs not yet taken are dropped as well, so the owner does not persist a scrubbed value.
  std::erase_if(fresh_, [&](const TokenPair& pair) { return listed(pair.second); });
  return doomed.size();
}

void SessionAnonymizer::evict_to(std::size_t limit) {
  // A key seeded twice stands in the queue twice; its second occurrence finds no mapping and is
  // just popped. `fresh_` is left alone, so an evicted pair can still be persisted.
  while (forward_.size() > limit && !order_.empty()) {
    const Key key = std::move(order_.front());
    order_.pop_front();
    if (const auto it = forward_.find(key); it != forward_.end()) {
      reverse_.erase(it->second);
      forward_.erase(it);
    }
  }
}

std::string SessionAnonymizer::mapping_id(std::optional<std::string_view> key) const {
  std::string message = policy_.to_json();
  message.push_back('\x1F');
  message += policy_.scope;
  for (const auto& [token, value] : reverse_) {
    message.push_back('\x1F');
    message += token;
    message.push_back('\x1E');
    message += value;
  }
  static constexpr char kZeroKey[32] = {};
  const Mac256 mac = hmac_sha256(key ? *key : std::string_view(kZeroKey, sizeof kZeroKey), message);
  return core::lower_hex(std::string_view(reinterpret_cast<const char*>(mac.data()), 8));
}

TokenMapping SessionAnonymizer::into_mapping() && { return std::move(reverse_); }

Result<AnonOutcome> anonymize(std::string_view text, const AnonPolicy& policy,
                              const std::vector<std::string>& known_identities, std::optional<std::string_view> key) {
  std::optional<SessionAnonymizer> anonymizer;
  if (policy.scope == "memory") {
    if (!key) {
      return std::unexpected(KelnoError::validation(
          "anonymization scope \"memory\" needs a key (pass key_hex; value-derived tokens are keyed by design)"));
    }
    Mac256 derived = hmac_sha256(*key, kTokenKeyLabel);
    TokenKey token_key;
    std::copy(derived.begin(), derived.end(), token_key.begin());
    wipe(derived.data(), derived.size());
    auto keyed = SessionAnonymizer::create_keyed(policy, token_key);
    // Wiping before the result is examined covers the error return too.
    wipe(token_key.data(), token_key.size());
    if (!keyed) return std::unexpected(std::move(keyed).error());
    anonymizer.emplace(std::move(*keyed));
  } else {
    KELNO_TRY(SessionAnonymizer plain, SessionAnonymizer::create(policy));
    anonymizer.emplace(std::move(plain));
  }
  // The backend list is empty, so a policy that names a detector other than "tier0" fails here.
  KELNO_TRY(auto transformed, anonymizer->transform_text_with(text, known_identities, {}));
  AnonOutcome outcome;
  outcome.text = std::move(transformed.first);
  outcome.replaced = transformed.second;
  // The id must be computed before into_mapping, which moves the mapping out.
  outcome.mapping_id = anonymizer->mapping_id(key);
  outcome.mapping = std::move(*anonymizer).into_mapping();
  return outcome;
}

}  // namespace kelno::core::anon
