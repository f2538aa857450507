#include <gtest/gtest.h>

#include "store/governance/anon_vault.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;

// Namespaces may hold ':', and vault keys are not escaped: the rows of
// namespace "a:b" begin with "vault:a:". A token never holds ':', so the
// scan of "a" passes such rows over instead of opening them as its own.
TEST(AnonVaultTest, TheScanOfANamespaceSkipsRowsOfItsSubNamespaces) {
  TempMemory m;
  SecretKey::Bytes bytes;
  bytes.fill(7);
  const SecretKey key(bytes);
  for (auto [row, clear] : {std::pair{"vault:a:[PERSON_1]", "Ada"}, std::pair{"vault:a:b:[PERSON_1]", "Bob"}}) {
    auto sealed = seal_vault_value(key, row, clear, 1);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_TRUE(m.store().meta_put(row, *sealed).has_value());
  }
  auto pairs = read_vault(m.store(), key, "a");
  ASSERT_TRUE(pairs.has_value()) << pairs.error().to_string();
  ASSERT_EQ(pairs->size(), 1U);
  EXPECT_EQ((*pairs)[0], (core::anon::TokenPair{"[PERSON_1]", "Ada"}));
  auto sub = read_vault(m.store(), key, "a:b");
  ASSERT_EQ(sub->size(), 1U);
  EXPECT_EQ((*sub)[0].second, "Bob");
}

}  // namespace
}  // namespace kelno::store
