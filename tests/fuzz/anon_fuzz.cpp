// Anonymization rules and the texts they are applied to. The input is a
// policy (JSON) and a text, split at the first line holding only "---".
// A policy that reads must write back to the same bytes when read again
// (its written form is stored and hashed), and applying it must succeed or
// fail with a coded error on any text. Rehydrating what it made with its
// mapping gives the text back. The policy and text made from each kept
// input are written down.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/anon/anon_policy.hpp"
#include "core/anon/rehydrate.hpp"
#include "core/anon/session_anonymizer.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const auto [policy_text, text] = fuzz::split_once(fuzz::as_text(data, size), "\n---\n");
  (void)core::anon::mapping_from_json(policy_text);
  const auto policy = core::anon::AnonPolicy::from_json(policy_text);
  if (!policy) {
    fuzz::answer("refused");
    return 0;
  }
  const std::string written = policy->to_json();
  fuzz::answer("policy " + written);
  const auto again = core::anon::AnonPolicy::from_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->to_json() == written);

  const auto outcome = core::anon::anonymize(text, *policy, {"Ada Lovelace"}, std::string_view("key"));
  if (!outcome) return 0;
  fuzz::answer("text " + outcome->text);
  const auto back = core::anon::rehydrate_with_template(outcome->text, outcome->mapping, policy->placeholder);
  FUZZ_CHECK(back.has_value());
  // The text as the anonymizer saw it (NFC), from a rehydration that has
  // nothing to put back; when it holds none of the mapping's tokens itself,
  // putting the values back gives exactly that text.
  const auto plain = core::anon::rehydrate_with_template(text, {}, policy->placeholder);
  if (!plain) return 0;
  const auto tokens_in_text = core::anon::rehydrate_with_template(plain->text, outcome->mapping, policy->placeholder);
  FUZZ_CHECK(tokens_in_text.has_value());
  if (tokens_in_text->replaced == 0) {
    FUZZ_CHECK(back->text == plain->text);
    FUZZ_CHECK(back->replaced == outcome->replaced);
  }
  return 0;
}
