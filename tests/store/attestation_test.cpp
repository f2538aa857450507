// Attestation grains read back, well-formed or not, and the public-key
// check that stands before the signature library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/grain/observation.hpp"
#include "core/record/grain_reader.hpp"
#include "core/text/hex.hpp"
#include "store/governance/attestations.hpp"
#include "store/governance/signer.hpp"

namespace kelno::store {
namespace {

// A fixed seed of 64 hex digits, or 32 bytes, gives the same key pair on every run.
const std::string kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void; the
// same goes for stored().
Signer signer() {
  auto seed = parse_hex32("seed", kSeed);
  EXPECT_TRUE(seed.has_value());
  auto s = Signer::from_seed(*seed);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Takes the observation through its serialised bytes, so the parser under test gets a grain as
// read back, with its hash.
core::DeserializedGrain stored(const core::Observation& o) {
  auto record = o.serialize_dyn();
  EXPECT_TRUE(record.has_value());
  auto grain = core::deserialize_blob(std::span<const std::uint8_t>(record->bytes));
  EXPECT_TRUE(grain.has_value());
  return std::move(*grain);
}

// parse_attestation answers on two levels: an empty optional means the grain is no attestation,
// while an error inside it means a broken one.
TEST(AttestationGrains, ReadBackOrRefusedWithTheirFault) {
  const Signer s = signer();
  const core::Hash target = *core::Hash::from_hex(std::string(64, 'a'));
  auto good = s.attestation_for(target, 1000);
  ASSERT_TRUE(good.has_value());
  auto parsed = parse_attestation(stored(*good));
  ASSERT_TRUE(parsed && parsed->has_value());
  EXPECT_EQ((*parsed)->attests, target);
  EXPECT_EQ((*parsed)->key_id, s.key_id());
  EXPECT_TRUE(verify_attestation_signature(s.public_key(), target, (*parsed)->sig));
  // The same signature must fail for another hash, which shows that it is bound to its target.
  EXPECT_FALSE(verify_attestation_signature(s.public_key(), *core::Hash::from_hex(std::string(64, 'b')), (*parsed)->sig));
  // The same key, grain and time give the same bytes.
  EXPECT_EQ(stored(*good).hash, stored(*s.attestation_for(target, 1000)).hash);

  struct Case {
    std::function<void(core::Observation&)> spoil;
    std::string fault;
  };
  // Each edit breaks one thing. 126 hex digits decode to 63 bytes, one short of a signature;
  // moving the edge to "c…" leaves the context still naming "a…", so the edge to that hash is
  // missing.
  const std::vector<Case> cases = {
      {[](core::Observation& o) { o.common().context.reset(); }, "attestation has no context"},
      {[](core::Observation& o) { o.common().context->erase("sig"); }, "missing sig"},
      {[](core::Observation& o) { (*o.common().context)["sig"] = std::string(126, 'a'); }, "sig: expected 64 bytes, got 63"},
      {[](core::Observation& o) { (*o.common().context)["attests"] = "md5:ab"; }, "attests \"md5:ab\" is not sha256:<hex>"},
      {[](core::Observation& o) { o.common().related_to.front().hash = std::string(64, 'c'); },
       "related_to carries no mg:attests edge to " + std::string(64, 'a')},
  };
  for (const Case& c : cases) {
    // A new attestation for each case keeps faults from piling up.
    core::Observation o = *s.attestation_for(target, 1000);
    c.spoil(o);
    const auto grain = stored(o);
    auto bad = parse_attestation(grain);
    ASSERT_TRUE(bad.has_value()) << c.fault;
    ASSERT_FALSE(bad->has_value()) << c.fault;
    // The message starts with the hash of the spoiled grain, which differs from case to case and
    // so is taken from the grain.
    EXPECT_EQ(bad->error().to_string(), "CRY-E002: attestation invalid: " + grain.hash.to_hex() + ": " + c.fault);
  }
  // Another observer type in the namespace is simply not an attestation.
  core::Observation other = *s.attestation_for(target, 1000);
  // All other attestation fields stay intact, so the observer type alone decides.
  other.observer_type = "note";
  EXPECT_FALSE(parse_attestation(stored(other)).has_value());
}

TEST(AttestationKeys, PointsOffTheCurveAreRefused) {
  std::string why;
  EXPECT_TRUE(is_valid_public_key(signer().public_key(), why)) << why;
  PublicKey bad{};
  bad[0] = 2;
  EXPECT_FALSE(is_valid_public_key(bad, why));
  PublicKey too_big{};
  too_big.fill(0xff);
  // Bytes are little-endian. 0x7f leaves the top bit, the sign of x, clear and sets the other 255,
  // so y is 2^255 - 1, above the field prime 2^255 - 19.
  too_big[31] = 0x7f;
  EXPECT_FALSE(is_valid_public_key(too_big, why));
  EXPECT_EQ(why, "y coordinate out of range");
}

}  // namespace
}  // namespace kelno::store
