/*
 * Pins idempotency_key to the SHA-256, in lower hex, of its fields joined by 0x1F with the
 * sorted-key input JSON last. The first test spells those bytes out; the second changes one part
 * at a time against a base key.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/crypto/sha256.hpp"
#include "core/json/json_value.hpp"
#include "core/text/hex.hpp"
#include "run_core/idempotency_key.hpp"

namespace kelno::run_core {
namespace {

std::string hex_sha(std::string_view bytes) {
  const auto d = core::sha256(bytes);
  return core::lower_hex(std::span<const std::uint8_t>(d));
}

TEST(IdempotencyKey, HashesTheFieldsAndTheKeyOrderedInput) {
  const JournalKey key{"run-1", "/0001", "fetch", 2, 10, EffectKind::Tool};
  const core::Json input = core::Json::parse(R"({"b":1,"a":[true,null,"x"]})");
  // Attempt 2 and sequence 10 are hashed as decimal text. The literal is split after \x1F because
  // a hex escape would swallow a following hex digit such as the f of fetch.
  EXPECT_EQ(idempotency_key(key, input),
            hex_sha("run-1\x1F/0001\x1F" "fetch\x1F" "2\x1F" "10\x1F{\"a\":[true,null,\"x\"],\"b\":1}"));
  // The kind is not part of the key.
  JournalKey llm = key;
  llm.kind = EffectKind::Llm;
  EXPECT_EQ(idempotency_key(llm, input), idempotency_key(key, input));
}

TEST(IdempotencyKey, ChangesWithAttemptSequenceAndInputBytes) {
  const JournalKey key{"r", "", "n", 1, 0, EffectKind::Tool};
  const core::Json input = core::Json::parse(R"({"q":"x","n":1})");
  const std::string base = idempotency_key(key, input);
  EXPECT_EQ(base.size(), 64u);

  JournalKey attempt = key;
  attempt.attempt = 2;
  JournalKey seq = key;
  seq.effect_seq = 1;
  EXPECT_NE(idempotency_key(attempt, input), base);
  EXPECT_NE(idempotency_key(seq, input), base);
  EXPECT_NE(idempotency_key(key, core::Json::parse(R"({"q":"y","n":1})")), base);
  // Member order in the source text does not matter.
  EXPECT_EQ(idempotency_key(key, core::Json::parse(R"({"n":1,"q":"x"})")), base);
}

}  // namespace
}  // namespace kelno::run_core
