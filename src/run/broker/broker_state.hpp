#pragma once
// What a broker's serving threads share with its holders. Private to the
// broker: the fixed part is written once before the accept thread starts
// and read without locks; every shared item has a lock of its own, taken
// one at a time and never while a request is in flight upstream.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/broker/broker.hpp"
#include "run/broker/credential_cache.hpp"

namespace kelno::run::broker {

struct BrokerState {
  // ---- fixed at start ----
  egress::EgressPolicy policy;
  std::map<std::string, CredentialSource, std::less<>> credentials;
  EgressGrants grants;
  std::map<std::string, std::string, std::less<>> callers_by_token;  // token -> caller ("" for the default)
  std::string refusal_code;
  int listen_fd = -1;

  CredentialCache credential_cache;
  std::atomic<bool> shutdown{false};
  // Seconds; fixed at start but for the test seam.
  std::atomic<std::int64_t> head_deadline_s{ExchangeDeadlines{}.head.count()};
  std::atomic<std::int64_t> body_deadline_s{ExchangeDeadlines{}.body.count()};

  // ---- shared, each under its own lock ----
  mutable std::mutex refusals_mu;
  std::vector<EgressRefusal> refusals;

  mutable std::mutex attempts_mu;
  std::vector<EgressAttempt> attempts;

  mutable std::mutex keeper_mu;
  std::shared_ptr<const RecordKeeper> keeper;

  // Records are reserved before the work they describe, so a call or a
  // blob read is never made when its record could not be kept.
  mutable std::mutex calls_mu;
  std::vector<EgressCall> calls;
  std::size_t calls_reserved = 0;

  mutable std::mutex blob_reads_mu;
  std::vector<BlobRead> blob_reads;
  std::size_t blob_reads_reserved = 0;

  mutable std::mutex declared_mu;
  std::map<std::string, Declared, std::less<>> declared;

  mutable std::mutex owners_mu;
  std::map<std::string, std::string, std::less<>> credential_owners;

  mutable std::mutex principal_mu;
  std::optional<std::string> run_principal;

  mutable std::mutex locator_mu;
  std::optional<std::string> blob_locator;

  mutable std::mutex store_mu;
  std::shared_ptr<const cal::KelnoFacade> artifact_store;

  // ---- connections being served ----
  mutable std::mutex conn_mu;
  std::condition_variable conn_cv;
  std::size_t active = 0;

  ~BrokerState();
};

// Appends a refusal: every refused request has a record of its own, however
// like another it is.
void note_refusal(BrokerState& state, EgressRefusal refusal);
void note_attempt(BrokerState& state, EgressAttempt attempt);
// Has the bound keeper make the records added so far durable; true without
// a keeper. Called without any of the state's locks held.
bool keep_records(BrokerState& state);
// The answer a tool gets in place of one whose records could not be kept.
inline constexpr std::string_view kUnkeptAnswer =
    "the egress broker could not put this exchange on record — its answer is withheld rather than handed over "
    "without one";
ExchangeDeadlines exchange_deadlines(const BrokerState& state);

// A reserved record slot: committed with its record, or given back when it
// ends uncommitted.
class RecordSlot {
 public:
  enum class Kind : std::uint8_t { Call, BlobRead };
  // None when the list already holds (or has reserved) the limit.
  static std::optional<RecordSlot> reserve(BrokerState& state, Kind kind);
  RecordSlot(RecordSlot&& other) noexcept : state_(other.state_), kind_(other.kind_) { other.state_ = nullptr; }
  RecordSlot(const RecordSlot&) = delete;
  RecordSlot& operator=(const RecordSlot&) = delete;
  // Gives back the slot held, then holds the other's.
  RecordSlot& operator=(RecordSlot&& other) noexcept;
  ~RecordSlot();

  void commit(EgressCall call);
  void commit(BlobRead read);

 private:
  RecordSlot(BrokerState& state, Kind kind) : state_(&state), kind_(kind) {}
  void release() noexcept;
  BrokerState* state_;
  Kind kind_;
};

class Connection;

// Handles one accepted connection completely.
void serve_one(Connection& conn, BrokerState& state);
// The /blob route, after the token and grant checks and the body read.
void serve_blob(Connection& conn, BrokerState& state, const std::string& caller, const std::string& body);

// "sha256:" and the 64 lower-case hex digits of the bytes' SHA-256.
std::string digest_bytes(std::string_view bytes);

}  // namespace kelno::run::broker
