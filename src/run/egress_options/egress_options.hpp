#pragma once
// The host's egress options for a run: which credentials the broker may
// attach (credentials), where outbound calls may go (allow_hosts), what
// each tool may use (tool_egress), the lifetime of minted credentials and
// the extra environment of resolver commands. They build the pieces of the
// run's egress broker and finally start it.
//
// Messages are plain texts for the host's user; an option entry quoted in
// them is in double quotes with escapes.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/broker/broker.hpp"
#include "run/broker/credential.hpp"
#include "run/broker/grants.hpp"
#include "run/egress/egress_policy.hpp"

namespace kelno::run::egress_options {

// One parsed credentials entry.
struct CredentialEntry {
  std::string name;
  broker::CredentialSource source;
  std::optional<std::string> principal;
};

struct EgressOptions {
  // The host fills the texts stripped; a text empty after stripping is
  // absent.
  std::optional<std::uint64_t> credential_ttl_secs;
  std::optional<std::string> credentials;
  std::optional<std::string> allow_hosts;
  std::optional<std::string> tool_egress;
  std::optional<std::string> resolver_env;

  // The entries in option order. A name declared twice is refused.
  std::expected<std::vector<CredentialEntry>, std::string> credential_sources() const;
  // Every entry's source by name, principals dropped.
  std::expected<std::map<std::string, broker::CredentialSource, std::less<>>, std::string> unowned_credentials() const;
  std::expected<egress::EgressPolicy, std::string> policy() const;
  std::expected<broker::EgressGrants, std::string> grants() const;
  // The run's started broker with its credential owners bound; nullptr when
  // these options ask for no egress. A failed build leaves nothing running.
  std::expected<std::shared_ptr<broker::Broker>, std::string> build() const;
  std::vector<std::string> resolver_env_list() const;
};

}  // namespace kelno::run::egress_options
