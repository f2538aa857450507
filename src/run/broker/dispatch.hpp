#pragma once
// The upstream exchange of one accepted egress request. Redirects are
// followed here, not by the HTTP client, and every hop is checked again:
// the allow-list, the caller's method grant, the private-destination rule
// and the caller's declaration. Credentials and the caller's own headers
// ride only while the chain stays on the first URL's origin. The deadlines
// bound the whole chain, not each hop.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/capability/declaration.hpp"
#include "run/broker/grants.hpp"
#include "run/egress/egress_policy.hpp"

namespace kelno::run::broker {

struct BrokerState;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Dispatched {
  struct Delivered {
    std::string body;
    std::string media_type;
    std::string final_url;
    std::uint32_t redirects = 0;
    std::uint16_t status = 0;
    bool headers_forwarded = false;
  };
  struct Refused {
    std::string message;  // already recorded
  };
  struct TooLarge {
    std::string final_url;
  };
  struct NotText {
    std::string final_url;
    std::string message;
  };
  struct Failed {
    std::string message;
    bool recorded = false;  // the refusal that ends it is recorded already
  };
  std::variant<Delivered, Refused, TooLarge, NotText, Failed> outcome;
};

struct DispatchRequest {
  std::string url;
  std::string method;  // GET, HEAD, POST, PUT, PATCH or DELETE
  std::optional<std::string> body;
  HeaderList credential_headers;
  HeaderList caller_headers;
  const CallerGrant* grant = nullptr;
  const core::capability::Declaration* declaration = nullptr;  // none for an undeclared caller
  std::uint64_t response_ceiling = 0;
  bool raw = false;  // artifact mode: the body is returned as bytes
  std::string caller;
  // Addresses the first URL's host was checked against, to connect to.
  std::vector<std::string> first_hop_pin;
  // The attempt record of this exchange, which its refusals name.
  std::optional<std::string> exchange;
};

Dispatched dispatch(const DispatchRequest& request, BrokerState& state);

// Credential values (at least 8 bytes) an upstream echoed back in a text
// body, and the token part of a "Bearer " value, become
// "[redacted-credential]".
std::string scrub_reflected(std::string text, const HeaderList& credential_headers);

// The decoder's account of the first bad sequence, or none for UTF-8 text.
std::optional<std::string> utf8_error(std::string_view bytes);

// The upstream media type: the content-type before any ";" when it is a
// plain type/subtype of at most 128 characters, else
// "application/octet-stream".
std::string media_type_of(const std::optional<std::string>& content_type);

}  // namespace kelno::run::broker
