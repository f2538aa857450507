#pragma once
// What the egress broker did or refused for its callers. Plain values,
// copied whole: the executors hand back copies, the run driver reads them at
// every checkpoint and the journal turns each one into an observation. The
// journal's JSON keys are the member names.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kelno::run::broker {

// One brokered call.
struct EgressCall {
  std::string caller;  // empty when the request carried the default token
  std::string method;
  // The URL that gave the final response: the caller's, or the last redirect
  // target followed.
  std::string destination;
  std::uint16_t status = 0;
  std::uint32_t redirects = 0;
  std::optional<std::string> request_digest;  // absent without a request body
  std::string response_digest;
  std::uint64_t response_bytes = 0;
  std::optional<std::string> response_mime;  // only for a response stored as an artifact
  std::optional<std::string> response_ref;   // only for a response stored as an artifact
  // The configured credential whose headers went out with the final request.
  std::optional<std::string> credential;
  // Headers the caller set, never the credential headers the broker attached.
  std::map<std::string, std::string> headers;

  friend bool operator==(const EgressCall&, const EgressCall&) = default;
};

// One refusal decided by policy.
struct EgressRefusal {
  std::string caller;       // empty for the default token
  std::string destination;  // the URL or address asked for
  std::string reason;       // short, distinct from the message the caller got

  friend bool operator==(const EgressRefusal&, const EgressRefusal&) = default;
};

// One blob served, or one stored blob read as an upload body.
struct BlobRead {
  std::string caller;  // empty for the default token
  std::string blob;    // the blob address read
  std::uint64_t bytes = 0;

  friend bool operator==(const BlobRead&, const BlobRead&) = default;
};

}  // namespace kelno::run::broker
