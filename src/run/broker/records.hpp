#pragma once
// What the egress broker did or refused for its callers. Plain values,
// copied: the executors hand back copies (a whole list, or its tail past a
// reader's cursor), the run driver journals them as they are made (through
// a RecordKeeper) and at every checkpoint, and the journal turns each one
// into an observation. The journal's JSON keys are the member names.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::run::broker {

// One exchange about to leave for an upstream, recorded before its first
// byte is sent: a driver killed while the upstream holds the request still
// leaves it on record. The call or refusal that ends the exchange carries
// the same `exchange`; one that never got an ending record was in flight
// when its driver stopped.
struct EgressAttempt {
  std::string caller;  // empty for the default token
  std::string method;
  std::string destination;  // the caller's URL
  std::string exchange;     // random, unique to this exchange

  friend bool operator==(const EgressAttempt&, const EgressAttempt&) = default;
};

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
  // The attempt this call ends; absent for calls made without one.
  std::optional<std::string> exchange = std::nullopt;

  friend bool operator==(const EgressCall&, const EgressCall&) = default;
};

// The reason's start for an exchange that left and failed without an
// answer (a refused connection, a reset): recorded to end the exchange, but
// decided by no policy.
inline constexpr std::string_view kExchangeFailedReason = "upstream exchange failed: ";

// One refusal decided by policy, or the end of an exchange cut short.
struct EgressRefusal {
  // Decided: by a policy, a limit, a deadline or the broker's release.
  // Failed: the exchange left and failed without an answer, decided by
  // nothing (its reason starts with kExchangeFailedReason).
  enum class Kind : std::uint8_t { Decided, Failed };

  std::string caller;       // empty for the default token
  std::string destination;  // the URL or address asked for
  std::string reason;       // short, distinct from the message the caller got
  // The attempt this refusal ends, when the exchange had left for the
  // upstream; absent for a refusal decided before anything was sent.
  std::optional<std::string> exchange = std::nullopt;
  // Not journaled: a reader of the journal has the reason.
  Kind kind = Kind::Decided;

  friend bool operator==(const EgressRefusal&, const EgressRefusal&) = default;
};

// One blob served, or one stored blob read as an upload body.
struct BlobRead {
  std::string caller;  // empty for the default token
  std::string blob;    // the blob address read
  std::uint64_t bytes = 0;

  friend bool operator==(const BlobRead&, const BlobRead&) = default;
};

// One list's records from a position on, with the list's length: what a
// reader past that position has not seen, without a copy of what it has.
template <class Record>
struct RecordTail {
  std::size_t total = 0;        // records in the whole list
  std::vector<Record> records;  // from the position asked for; none past the end
};

template <class Record>
RecordTail<Record> tail_of(const std::vector<Record>& list, std::size_t from) {
  RecordTail<Record> tail{list.size(), {}};
  if (from < list.size()) tail.records.assign(list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
  return tail;
}

// Where a broker's records are made durable as they are made. The broker
// calls `keep` after it added records and before the exchange goes on: before
// the request leaves for the upstream, and before the answer goes back to
// the tool. False when they could not be kept; the broker then neither sends
// the request nor hands over the response. Called from the broker's serving
// threads, several at once.
class RecordKeeper {
 public:
  RecordKeeper() = default;
  RecordKeeper(const RecordKeeper&) = delete;
  RecordKeeper& operator=(const RecordKeeper&) = delete;
  virtual ~RecordKeeper() = default;
  virtual bool keep() const = 0;
};

}  // namespace kelno::run::broker
