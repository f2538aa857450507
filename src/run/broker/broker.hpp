#pragma once
// The loopback egress broker: a small HTTP server on 127.0.0.1 through which
// sandboxed tools reach the network and the run's blobs. It checks every
// request against the caller's grant and declaration and makes the call for
// it, attaching host-configured credentials the caller never holds, and
// keeps a record of every call, refusal and blob read.
//
// Lifecycle:
//   start   binds 127.0.0.1:0, mints one token per named caller (and one for
//           the default grant), starts the accept thread. Tokens are fixed.
//   running holders declare callers, bind the run principal, the artifact
//           store, the blob source, credential owners and a record keeper
//           (all replaceable), and read the record lists; every accepted
//           connection is served on a thread of its own (at most 64 at
//           once).
//   end     the last holder's release sets the stop flag, which ends every
//           upstream exchange in flight (each recorded as a refusal),
//           releases the artifact store at once, and joins the accept thread,
//           which joins every connection's thread before it ends.
//
// Each shared item has its own lock; no operation holds two of them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/capability/declaration.hpp"
#include "run/broker/credential.hpp"
#include "run/broker/grants.hpp"
#include "run/broker/records.hpp"
#include "run/egress/egress_policy.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::run::broker {

// At most this many calls and blob reads are recorded; beyond, requests are
// refused rather than served without a record.
inline constexpr std::size_t kRecordLimit = 4096;
inline constexpr std::size_t kMaxConnections = 64;

struct DeclaredLimits {
  std::uint64_t max_response_bytes = core::capability::kDefaultTransferBytes;
  std::uint64_t max_request_bytes = core::capability::kDefaultTransferBytes;
  std::uint32_t max_calls = 0;
};

struct Declared {
  core::capability::Declaration declaration;
  std::uint64_t max_response_bytes = 0;
  std::uint64_t max_request_bytes = 0;
  std::uint32_t max_calls = 0;
  std::uint32_t calls_made = 0;
};

// How long one upstream exchange may take, its redirects included: the head
// of the final response is due `head` after the first request starts out,
// its body `body` after that head. Whole seconds; the texts say them so.
struct ExchangeDeadlines {
  std::chrono::seconds head{60};
  std::chrono::seconds body{60};
};

struct BrokerState;

class Broker {
 public:
  // Starts a broker. `refusal_code` is the code its coded refusals carry.
  // Errors: a failed bind ("egress broker cannot bind loopback: ..."), a
  // failed random source or thread start; nothing is left running then.
  static std::expected<std::shared_ptr<Broker>, std::string> start(
      egress::EgressPolicy policy, std::map<std::string, CredentialSource, std::less<>> credentials,
      EgressGrants grants, std::string refusal_code);

  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  // One token per named caller, by caller name.
  const std::map<std::string, std::string, std::less<>>& tokens() const { return tokens_; }
  const std::optional<std::string>& default_token() const { return default_token_; }
  // The caller's own token, else the default grant's, else none.
  std::optional<std::string> token_for(std::string_view caller) const;

  // Registers or replaces a caller's declaration and limits; the count of
  // calls made carries over.
  void declare(std::string_view caller, core::capability::Declaration declaration, DeclaredLimits limits);
  // The memory (a database path) whose stored blobs /blob serves.
  void serve_blobs(std::string locator);
  void bind_run_principal(std::string principal);
  void bind_artifact_store(std::shared_ptr<const cal::KelnoFacade> store);
  void bind_credential_owner(std::string credential, std::string principal);
  // Where each new record is made durable before its exchange goes on; with
  // none, records are kept only in the lists. Returns the keeper replaced.
  std::shared_ptr<const RecordKeeper> bind_record_keeper(std::shared_ptr<const RecordKeeper> keeper);

  // Copies of every record made so far, in order.
  std::vector<EgressCall> calls() const;
  std::vector<EgressRefusal> refusals() const;
  std::vector<BlobRead> blob_reads() const;
  std::vector<EgressAttempt> attempts() const;
  // Copies of the records from position `from` on, for a reader that has
  // the ones before.
  RecordTail<EgressCall> calls_from(std::size_t from) const;
  RecordTail<EgressRefusal> refusals_from(std::size_t from) const;
  RecordTail<BlobRead> blob_reads_from(std::size_t from) const;
  RecordTail<EgressAttempt> attempts_from(std::size_t from) const;

  // Test seam: the number of connections being served right now.
  std::size_t connections_in_flight() const;
  // Test seam: deadlines shorter than the fixed ones, for exchanges that
  // start afterwards.
  void set_exchange_deadlines(ExchangeDeadlines deadlines);

 private:
  Broker() = default;

  std::string url_;
  std::map<std::string, std::string, std::less<>> tokens_;
  std::optional<std::string> default_token_;
  std::shared_ptr<BrokerState> state_;
  std::thread accept_thread_;
};

// 24 random bytes from the operating system as 48 lower-case hex digits.
// There is no fallback source: a failing source is an error.
std::expected<std::string, std::string> mint_token();

}  // namespace kelno::run::broker
