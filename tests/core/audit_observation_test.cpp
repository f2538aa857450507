#include "core/authz/audit_observation.hpp"

#include <gtest/gtest.h>

#include <array>

#include "core/authz/subject_fingerprint.hpp"
#include "core/record/grain_writer.hpp"

namespace kelno::core {
namespace {

TEST(AuditObservation, ObserverKindByPrefix) {
  for (const char* agent : {"agent:planner", "bot:x", "job:nightly", "svc:api", "engine:loop"})
    EXPECT_EQ(observer_kind(agent), "agent") << agent;
  for (const char* human : {"alice", "agent", "Agent:x", "", "user:agent:x"})
    EXPECT_EQ(observer_kind(human), "human") << human;
}

TEST(AuditObservation, FingerprintIsKeyedWhenAKeyExists) {
  // Unkeyed: the first 8 bytes of SHA-256; of no bytes, e3b0c442 98fc1c14.
  EXPECT_EQ(subject_fingerprint(""), "e3b0c44298fc1c14");
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  const std::array<std::uint8_t, 32> other{9};
  const std::string keyed = subject_fingerprint("alice", std::span<const std::uint8_t>(key));
  EXPECT_EQ(keyed.size(), 16u);
  EXPECT_EQ(keyed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(keyed, subject_fingerprint("alice", std::span<const std::uint8_t>(key)));
  EXPECT_NE(keyed, subject_fingerprint("alice"));
  EXPECT_NE(keyed, subject_fingerprint("alice", std::span<const std::uint8_t>(other)));
  EXPECT_EQ(subject_ref_scheme(true), "hmac-sha256-64/hex");
  EXPECT_EQ(subject_ref_scheme(false), "sha256-64/hex");
}

TEST(AuditObservation, BuildsTheRecordAndChainsIt) {
  Observation a = audit_observation("agent:gdpr", "erase", "alice", std::nullopt, 3, 1000);
  Observation b = audit_observation("agent:gdpr", "erase", "alice", std::nullopt, 3, 1000);
  EXPECT_EQ(a.observer_type, "agent");
  EXPECT_EQ(a.subject, "alice");
  EXPECT_EQ(a.object, "erase");
  EXPECT_EQ(a.common().namespace_, "agent:authz");
  EXPECT_EQ(a.common().confidence, 0.0);
  EXPECT_EQ(*a.common().context, (nlohmann::json{{"audit", "tier2"},
                                                 {"because", ""},
                                                 {"grains_erased", 3},
                                                 {"subject_ref", "sha256-64/hex"},
                                                 {"target", "alice"},
                                                 {"verb", "erase"}}));
  // The sequence differs, but frame_id never reaches the record.
  ASSERT_TRUE(a.frame_id && b.frame_id);
  EXPECT_NE(*a.frame_id, *b.frame_id);
  EXPECT_TRUE(a.frame_id->starts_with("tier2:1000:"));
  EXPECT_EQ(serialize_grain(a)->hash, serialize_grain(b)->hash);

  chain_audit_observation(a, std::nullopt, 0);
  EXPECT_EQ(a.common().context->value("chain_root", false), true);
  EXPECT_FALSE(a.common().context->contains("previous_audit"));
  EXPECT_EQ(a.common().derived_from, std::nullopt);
  chain_audit_observation(b, "ref-a", 1);
  EXPECT_EQ((*b.common().context)["previous_audit"], "ref-a");
  EXPECT_EQ((*b.common().context)["seq"], 1);
  EXPECT_FALSE(b.common().context->contains("chain_root"));
  EXPECT_EQ(b.common().derived_from, "ref-a");

  Observation bare("x", "human");
  chain_audit_observation(bare, "ref", 5);
  EXPECT_EQ(bare.common().derived_from, "ref");
  EXPECT_EQ(bare.common().context, std::nullopt);
}

}  // namespace
}  // namespace kelno::core
