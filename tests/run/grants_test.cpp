/*
 * Pins down which methods and credentials a caller's grant permits, and how a set of grants picks
 * the one for a name, falling back to a default.
 */
#include <gtest/gtest.h>

#include "run/broker/grants.hpp"

namespace kelno::run::broker {
namespace {

core::capability::AllowedHost host(const char* pattern) {
  return core::capability::AllowedHost::parse_host_pattern(pattern, "test").value();
}

TEST(CallerGrant, Methods) {
  CallerGrant none;
  EXPECT_TRUE(none.permits_method("GET"));
  EXPECT_TRUE(none.permits_method("HEAD"));
  // Methods match by exact case, so a lowercase name is refused even where its uppercase form
  // passes.
  EXPECT_FALSE(none.permits_method("get"));
  EXPECT_FALSE(none.permits_method("POST"));
  EXPECT_FALSE(none.permits_method(""));
  // The builder trims and uppercases, storing "  post " as "POST".
  auto post = CallerGrant{}.method("  post ");
  EXPECT_EQ(post.methods, (std::set<std::string, std::less<>>{"POST"}));
  EXPECT_TRUE(post.permits_method("POST"));
  // Naming a method replaces the GET and HEAD default instead of adding to it.
  EXPECT_FALSE(post.permits_method("GET"));
}

TEST(CallerGrant, Credentials) {
  auto grant = CallerGrant{}.credential("any").credential_for("paired", {host("api.example.com")});
  EXPECT_EQ(grant.permits_credential("any", "https://elsewhere.example/x"), CredentialPermit::Granted);
  EXPECT_EQ(grant.permits_credential("paired", "https://API.example.com/x"), CredentialPermit::Granted);
  // OtherHost means the credential is granted but not for this URL's host; NotGranted means no
  // grant names it.
  EXPECT_EQ(grant.permits_credential("paired", "https://other.example/x"), CredentialPermit::OtherHost);
  EXPECT_EQ(grant.permits_credential("unnamed", "https://api.example.com/"), CredentialPermit::NotGranted);
  // Once paired, a later unpaired grant does not lift the pairing.
  grant = std::move(grant).credential_for("any", {host("a.example")}).credential("any");
  EXPECT_EQ(grant.permits_credential("any", "https://elsewhere.example/x"), CredentialPermit::OtherHost);
}

TEST(EgressGrants, LaterGrantReplacesAndDefaultApplies) {
  // The second grant for "t" replaces the first whole: the methods end as POST alone, not GET and
  // POST.
  auto grants = EgressGrants{}.grant("t", CallerGrant{}.method("GET")).grant("t", CallerGrant{}.method("POST"));
  ASSERT_NE(grants.grant_of("t"), nullptr);
  EXPECT_TRUE(grants.grant_of("t")->permits_method("POST"));
  EXPECT_FALSE(grants.grant_of("t")->permits_method("GET"));
  // Without a default, an unlisted name yields null, so callers must check before dereferencing.
  EXPECT_EQ(grants.grant_of("u"), nullptr);
  grants.default_grant = CallerGrant{}.method("PUT");
  EXPECT_TRUE(grants.grant_of("u")->permits_method("PUT"));
  EXPECT_TRUE(grants.grant_of("t")->permits_method("POST"));
}

}  // namespace
}  // namespace kelno::run::broker
