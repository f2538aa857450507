/*
 * Pins the code and the full display text of the errors built by KelnoError's factory functions,
 * so a reworded message or a renumbered code fails here.
 */
#include "core/kelno_error.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace kelno::core {
namespace {

TEST(KelnoErrorTest, DisplayTextsAndCodes) {
  // The 64 digits spell 32 bytes of 0xAA, and the messages must show them again in full, in lower
  // case.
  const Hash h = *Hash::from_hex(std::string(64, 'a'));
  struct Case {
    KelnoError error;
    std::string_view code;
    std::string text;
  };
  // memory_missing and auth_e003 put the caller's text straight after the code, while validation,
  // read_only and storage add fixed wording first. The bytes E2 80 94 in the cycle message are a
  // UTF-8 em dash.
  const Case cases[] = {
      {KelnoError::not_found(h), "MEM-E001", "MEM-E001: grain not found: " + std::string(64, 'a')},
      {KelnoError::validation("x"), "VAL-E001", "VAL-E001: validation error: x"},
      {KelnoError::read_only("m"), "STO-E004", "STO-E004: refusing write on a read-only memory: m"},
      {KelnoError::memory_missing("gone"), "STO-E005", "STO-E005: gone"},
      {KelnoError::supersession_cycle(h), "STO-E006",
       "STO-E006: supersession chain from " + std::string(64, 'a') +
           " did not terminate within the bounded walk \xE2\x80\x94 the supersedes links may be cyclic or corrupt"},
      {KelnoError::accumulate_retry_exhausted(), "CAL-E083", "CAL-E083: ACCUMULATE retry budget exhausted"},
      {KelnoError::accumulate_backpressure(), "CAL-E085",
       "CAL-E085: ACCUMULATE backpressure: inflight cap exceeded"},
      {KelnoError::token_not_recognized(), "AUT-E004", "AUT-E004: token not recognized"},
      {KelnoError::auth_e003("why"), "AUT-E003", "AUT-E003: why"},
      // A text payload is written as it is: no quoting, no escaping.
      {KelnoError::storage("a \"b\"\n{}"), "STO-E001", "STO-E001: storage error: a \"b\"\n{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

}  // namespace
}  // namespace kelno::core
