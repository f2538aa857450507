// Reading an anonymization policy from JSON text: an object keyed by the
// fourteen member names, or an array holding them by position. Unknown
// members of the policy are refused; inside `known` and `co_occurrence`
// entries they are skipped. Every failure carries the reader's position.
#include <array>

#include "core/anon/anon_policy.hpp"
#include "core/anon/anon_json.hpp"
#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"

namespace kelno::core::anon {
namespace {

// Position in this list is both the index read_field switches on and the slot in the array form,
// so list and switch must change together: "scope" sits at 6 and case 6 fills p.scope. A name
// inserted in the middle would also give later slots of existing array-form policies a new
// meaning.
constexpr std::array<std::string_view, 14> kFields = {
    "mode",        "categories",     "default_action", "custom_terms", "term_sets",
    "co_occurrence", "scope",        "placeholder",    "min_confidence", "detectors",
    "vault",       "vault_ttl_days", "because",        "known"};

// True when the next value is an array whose next element exists; used by
// the positional forms.
JsonResult<bool> more(JsonCursor& c) { return c.next_element(); }

JsonResult<std::vector<std::string>> read_strings(JsonCursor& c) {
  return read_list<std::string>(c, [](JsonCursor& cursor) { return cursor.read_string(); });
}

// Values are kept as plain text here; whether they name a real action is not checked at this
// stage.
JsonResult<std::map<std::string, std::string, std::less<>>> read_string_map(JsonCursor& c) {
  KELNO_TRY_VOID(c.begin_object());
  std::map<std::string, std::string, std::less<>> out;
  while (true) {
    KELNO_TRY(std::optional<std::string> key, c.next_key());
    // An empty optional from next_key marks the end of the object, so `{}` gives an empty map. The
    // other object loops here end the same way.
    if (!key) break;
    KELNO_TRY(std::string value, c.read_string());
    // Unlike the policy's own members, a repeated key is accepted and the later value wins:
    // {"a":"x","a":"y"} leaves "y" under "a".
    out.insert_or_assign(std::move(*key), std::move(value));
  }
  return out;
}

JsonResult<std::map<std::string, std::vector<std::string>, std::less<>>> read_term_sets(JsonCursor& c) {
  KELNO_TRY_VOID(c.begin_object());
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  while (true) {
    KELNO_TRY(std::optional<std::string> key, c.next_key());
    if (!key) break;
    KELNO_TRY(std::vector<std::string> terms, read_strings(c));
    // A repeated set name replaces the earlier list whole; the two lists are not merged.
    out.insert_or_assign(std::move(*key), std::move(terms));
  }
  return out;
}

// Takes an object or a positional array. The value is required in both shapes, while a missing
// category keeps the struct's default, "person".
JsonResult<KnownIdentity> read_known_identity(JsonCursor& c) {
  constexpr std::string_view kWhat = "struct KnownIdentity";
  KELNO_TRY(const JsonKind kind, c.peek_kind());
  KnownIdentity identity;
  if (kind == JsonKind::Array) {
    KELNO_TRY_VOID(c.begin_array());
    KELNO_TRY(bool next, more(c));
    if (!next) return std::unexpected(c.locate(invalid_length(0, "struct KnownIdentity with 2 elements")));
    KELNO_TRY(identity.value, c.read_string());
    KELNO_TRY(next, more(c));
    // A one-element array is complete: ["Ann"] gives value "Ann" with category "person".
    if (!next) return identity;
    KELNO_TRY(identity.category, c.read_string());
    KELNO_TRY(next, more(c));
    if (next) return std::unexpected(c.error_at_next("trailing characters"));
    return identity;
  }
  if (kind != JsonKind::Object) return std::unexpected(c.invalid_type_here(kWhat));
  KELNO_TRY_VOID(c.begin_object());
  bool has_value = false;
  bool has_category = false;
  while (true) {
    KELNO_TRY(std::optional<std::string> key, c.next_key());
    if (!key) break;
    if (*key == "value" || *key == "category") {
      // The reference picks the flag that belongs to this key, so one branch serves both members.
      // The flag is tested before the value is read, so a repeat is refused even when both values
      // agree.
      bool& seen = *key == "value" ? has_value : has_category;
      if (seen) return std::unexpected(c.locate(duplicate_field(*key)));
      seen = true;
      KELNO_TRY((*key == "value" ? identity.value : identity.category), c.read_string());
    } else {
      KELNO_TRY_VOID(c.skip_value());
    }
  }
  if (!has_value) return std::unexpected(c.locate(missing_field("value")));
  return identity;
}

// The two shapes differ in strictness: the array needs all four elements, while the object may
// leave out within_chars and keep its default of 120.
JsonResult<CoOccurrence> read_co_occurrence(JsonCursor& c) {
  constexpr std::string_view kWhat = "struct CoOccurrence";
  constexpr std::string_view kLength = "struct CoOccurrence with 4 elements";
  KELNO_TRY(const JsonKind kind, c.peek_kind());
  CoOccurrence rule;
  if (kind == JsonKind::Array) {
    KELNO_TRY_VOID(c.begin_array());
    std::string* texts[] = {&rule.when, &rule.near};
    std::size_t count = 0;
    // The count of elements read so far goes into the length error. For ["email","phone"] both
    // strings are read, count is 2, and the check before the distance reports a length of 2 where
    // 4 were expected.
    for (std::string* field : texts) {
      KELNO_TRY(const bool next, more(c));
      if (!next) return std::unexpected(c.locate(invalid_length(count, kLength)));
      KELNO_TRY(*field, c.read_string());
      ++count;
    }
    KELNO_TRY(bool next, more(c));
    if (!next) return std::unexpected(c.locate(invalid_length(count, kLength)));
    KELNO_TRY(rule.within_chars, read_u64(c));
    ++count;
    KELNO_TRY(next, more(c));
    if (!next) return std::unexpected(c.locate(invalid_length(count, kLength)));
    KELNO_TRY(rule.as_category, c.read_string());
    KELNO_TRY(next, more(c));
    if (next) return std::unexpected(c.error_at_next("trailing characters"));
    return rule;
  }
  if (kind != JsonKind::Object) return std::unexpected(c.invalid_type_here(kWhat));
  KELNO_TRY_VOID(c.begin_object());
  bool seen[4] = {false, false, false, false};
  static constexpr std::string_view kKeys[] = {"when", "near", "within_chars", "as_category"};
  while (true) {
    KELNO_TRY(std::optional<std::string> key, c.next_key());
    if (!key) break;
    int index = -1;
    // Turns the key into its place in kKeys, which the seen flags, the switch and the
    // required-member check below all share; -1 stands for an unknown key, whose value must still
    // be consumed before the next key can be read.
    for (int i = 0; i < 4; ++i) {
      if (*key == kKeys[i]) index = i;
    }
    if (index < 0) {
      KELNO_TRY_VOID(c.skip_value());
      continue;
    }
    if (seen[index]) return std::unexpected(c.locate(duplicate_field(*key)));
    seen[index] = true;
    switch (index) {
      case 0: {
        KELNO_TRY(rule.when, c.read_string());
        break;
      }
      case 1: {
        KELNO_TRY(rule.near, c.read_string());
        break;
      }
      case 2: {
        KELNO_TRY(rule.within_chars, read_u64(c));
        break;
      }
      default: {
        KELNO_TRY(rule.as_category, c.read_string());
        break;
      }
    }
  }
  // Index 2, within_chars, is left out because it has a default. The first missing name in this
  // order is the one reported, so an empty object complains about "when".
  for (int i : {0, 1, 3}) {
    if (!seen[i]) return std::unexpected(c.locate(missing_field(kKeys[i])));
  }
  return rule;
}

// Reads the member at `index` of the declaration order into `policy`.
JsonResult<void> read_field(JsonCursor& c, std::size_t index, AnonPolicy& p) {
  // Both shapes of the policy come through here, so a member is read by the same rules whether it
  // was found by name or by position. Callers keep the index below the size of kFields; the
  // default case therefore stands for 13, "known".
  switch (index) {
    case 0: {
      KELNO_TRY(p.mode, c.read_string());
      return {};
    }
    case 1: {
      KELNO_TRY(p.categories, read_string_map(c));
      return {};
    }
    case 2: {
      KELNO_TRY(p.default_action, c.read_string());
      return {};
    }
    case 3: {
      KELNO_TRY(p.custom_terms, read_strings(c));
      return {};
    }
    case 4: {
      KELNO_TRY(p.term_sets, read_term_sets(c));
      return {};
    }
    case 5: {
      KELNO_TRY(p.co_occurrence, read_list<CoOccurrence>(c, read_co_occurrence));
      return {};
    }
    case 6: {
      KELNO_TRY(p.scope, c.read_string());
      return {};
    }
    case 7: {
      KELNO_TRY(p.placeholder, c.read_string());
      return {};
    }
    case 8: {
      KELNO_TRY(const JsonNumber n, c.read_number("f32"));
      // The number is narrowed to 32 bits on reading, the same width that to_json later prints, so
      // the stored form does not depend on extra digits in the input.
      p.min_confidence = narrow_to_f32(n);
      return {};
    }
    case 9: {
      KELNO_TRY(p.detectors, read_strings(c));
      return {};
    }
    case 10: {
      KELNO_TRY(p.vault, c.read_bool());
      return {};
    }
    case 11: {
      // An explicit null means the same as leaving the member out. The check has to come before
      // read_number, which is asked for a number and not for null.
      KELNO_TRY(const bool null, c.read_null_if_present());
      if (null) {
        p.vault_ttl_days.reset();
        return {};
      }
      KELNO_TRY(const JsonNumber n, c.read_number("f64"));
      // The number arrives as a variant, so the visitor converts whichever alternative it holds:
      // an integer 30 and a 30.0 both end up as the double 30.
      p.vault_ttl_days = std::visit([](auto v) { return static_cast<double>(v); }, n);
      return {};
    }
    case 12: {
      KELNO_TRY(const bool null, c.read_null_if_present());
      if (null) {
        p.because.reset();
        return {};
      }
      KELNO_TRY(p.because, c.read_string());
      return {};
    }
    default: {
      KELNO_TRY(p.known, read_list<KnownIdentity>(c, read_known_identity));
      return {};
    }
  }
}

// Fills a default-constructed policy, so members that are not given keep their defaults; `{}` and
// `[]` both yield the default policy. Only the JSON shape is judged here, not whether the values
// make sense together.
JsonResult<AnonPolicy> read_policy(std::string_view text) {
  JsonCursor c(text);
  AnonPolicy policy;
  KELNO_TRY(const JsonKind kind, c.peek_kind());
  if (kind == JsonKind::Array) {
    KELNO_TRY_VOID(c.begin_array());
    std::size_t index = 0;
    while (true) {
      KELNO_TRY(const bool next, c.next_element());
      if (!next) break;
      // The array may stop early but may not run over. With 14 members read, index is 14 and a
      // further element is refused before read_field could take it for "known".
      if (index == kFields.size()) return std::unexpected(c.error_at_next("trailing characters"));
      KELNO_TRY_VOID(read_field(c, index, policy));
      ++index;
    }
  } else if (kind == JsonKind::Object) {
    KELNO_TRY_VOID(c.begin_object());
    std::array<bool, kFields.size()> seen{};
    while (true) {
      KELNO_TRY(std::optional<std::string> key, c.next_key());
      if (!key) break;
      std::size_t index = kFields.size();
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (*key == kFields[i]) index = i;
      }
      // The size of kFields serves as the "not found" index. Refusing unknown names keeps a
      // misspelt member from silently leaving a default in force.
      if (index == kFields.size()) {
        std::string message = "unknown field `" + *key + "`, expected " + expected_names(kFields);
        return std::unexpected(c.error_at_last(std::move(message)));
      }
      if (seen[index]) return std::unexpected(c.locate(duplicate_field(*key)));
      seen[index] = true;
      KELNO_TRY_VOID(read_field(c, index, policy));
    }
  } else {
    return std::unexpected(c.invalid_type_here("struct AnonPolicy"));
  }
  // Text after the closing bracket or brace is an error too, so the policy must be the whole
  // input.
  KELNO_TRY_VOID(c.finish());
  return policy;
}

}  // namespace

// Works in two stages: reading errors are wrapped with the common prefix here, then validate()
// judges the finished policy and its error is passed on unchanged.
Result<AnonPolicy> AnonPolicy::from_json(std::string_view text) {
  auto read = read_policy(text);
  if (!read) {
    return std::unexpected(KelnoError::validation("invalid anonymization policy: " + read.error().to_string()));
  }
  KELNO_TRY_VOID(read->validate());
  return std::move(*read);
}

}  // namespace kelno::core::anon
