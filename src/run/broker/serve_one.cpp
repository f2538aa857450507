// One egress request, from its token to its answer. Checks run strictly in
// this order, and the first that answers ends the request: identification
// (token, grant, size), request shape, destination and method, declaration,
// artifacts and ceilings, private destinations, method grant, credential,
// request body, attempt record, upstream call, outcome.
//
// Every exchange that leaves for an upstream is recorded before it leaves
// (an attempt) and again when it ends (a call or a refusal naming the
// attempt); with a record keeper bound, both are durable before the request
// goes out and before the answer goes back to the tool.
#include <algorithm>

#include "cal/facade/kelno_facade.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/fill.hpp"
#include "core/text/trim.hpp"
#include "run/broker/broker_state.hpp"
#include "run/broker/dispatch.hpp"
#include "run/broker/request_doc.hpp"
#include "run/broker/wire.hpp"
#include "run/egress/address_check.hpp"
#include "run_core/run_error.hpp"
#include "store/blob/blob_store.hpp"

namespace kelno::run::broker {
namespace {

using core::fill;

// Changes A to Z alone, whatever the locale, which suits comparing header names.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Admits tab and everything from 0x20 up except DEL, so bytes above 0x7F pass and an empty value
// does too. CR and LF are rejected, which keeps a value from ending its header line and starting
// another.
bool header_value_ok(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b == 0x09 || (b >= 0x20 && b != 0x7F);
  });
}

// Strips spaces and tabs only. The result is a view into the argument and must not outlive it.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A caller's declaration and byte ceilings, copied out under the lock so that the later steps can
// read them without holding it.
struct DeclCopy {
  core::capability::Declaration declaration;
  std::uint64_t max_response_bytes;
  std::uint64_t max_request_bytes;
};

constexpr std::string_view kCallLimitMessage =
    "caller '{}' reached this broker's limit of 4096 recorded calls — refused rather than made without a record";
constexpr std::string_view kCallLimitReason = "broker record limit of 4096 calls reached";
// Used both when no exchange id could be minted and when the keeper failed; in either case nothing
// has gone upstream.
constexpr std::string_view kUnsentAttempt =
    "the egress broker could not put this exchange on record before sending it — the request was not sent";

// Headers many servers read as the method to act on, whatever the request
// line says.
constexpr std::string_view kMethodOverrides[] = {"x-http-method-override", "x-http-method", "x-method-override"};

// The header is kept beside its method so that a refusal can name it as the caller spelled it.
struct NamedMethod {
  std::string header;
  std::string method;
};

// The method an override header names, upper-cased; none for another
// header or an empty value.
std::optional<std::string> overridden_method(std::string_view name, std::string_view value) {
  // For example, "X-HTTP-Method-Override" with the value " delete " yields DELETE.
  std::string lowered = ascii_lower(trim_ascii(name));
  if (std::find(std::begin(kMethodOverrides), std::end(kMethodOverrides), lowered) == std::end(kMethodOverrides))
    return std::nullopt;
  std::string method = ascii_upper(trim_ascii(value));
  if (method.empty()) return std::nullopt;
  return method;
}

// Carries one request through its checks. Each check leaves results in the members for later ones,
// so the order in run() is also a data dependency: the grant, the wire method and the ceilings
// must be set before the steps that read them. An object serves a single request, since nothing
// resets these members.
class Exchange {
 public:
  Exchange(Connection& conn, BrokerState& state) : conn_(conn), state_(state) {}

  void run();

 private:
  // Each answer ends the request; they return false so that a check can
  // end with `return fixed(...)`.
  // Records added for this exchange are made durable first; an answer that
  // could not be put on record is withheld.
  bool answer(std::uint16_t status, std::string_view body) {
    // The flag is cleared as it is read, so the keeper runs once for a batch of records, and an
    // answer with nothing new to record skips it.
    if (std::exchange(unkept_, false) && !keep_records(state_)) {
      (void)respond(conn_, 503, plain_error(kUnkeptAnswer));
      return false;
    }
    (void)respond(conn_, status, body);
    return false;
  }
  bool coded(std::uint16_t status, std::string_view message) {
    return answer(status, coded_error(state_.refusal_code, message));
  }
  // The note must come before the answer: it sets the flag that makes answer() run the keeper
  // first.
  bool recorded(std::uint16_t status, std::string_view message, std::string reason,
                std::optional<std::string> destination = std::nullopt) {
    note(std::move(reason), std::move(destination));
    return coded(status, message);
  }
  // A refusal record of this exchange, kept with its answer.
  void note(std::string reason, std::optional<std::string> destination = std::nullopt,
            EgressRefusal::Kind kind = EgressRefusal::Kind::Decided) {
    // Until announce_attempt() sets exchange_, the record names no attempt. Afterwards it ends the
    // attempt in flight.
    note_refusal(state_, EgressRefusal{caller_, destination ? std::move(*destination) : request_.url,
                                       std::move(reason), exchange_, kind});
    unkept_ = true;
  }
  // For errors that carry no refusal code. It adds no record, so a caller that wants one must call
  // note() first.
  bool fixed(std::uint16_t status, std::string_view message) { return answer(status, plain_error(message)); }

  // The checks, in the order run() makes them. A step that ends the request
  // has answered it and returns false.
  bool identify();
  bool check_shape();
  bool check_destination_and_method();
  bool check_declaration();
  bool check_artifacts_and_ceilings();
  bool check_private_destination();
  bool attach_credential();
  bool check_header_shadowing();
  bool check_wire_method();
  bool reserve_and_read_body();
  bool announce_attempt();
  std::optional<Dispatched> call_upstream();
  void answer_outcome(Dispatched dispatch_outcome);

  bool read_upload(const std::shared_ptr<const cal::KelnoFacade>& upload_facade, std::uint64_t ceiling);
  void finish(Dispatched::Delivered delivered_reply, const HeaderList& credential_headers,
              const std::shared_ptr<const cal::KelnoFacade>& facade, RecordSlot slot);

  Connection& conn_;
  BrokerState& state_;
  std::string caller_;
  // Points into the broker's grants. identify() ends the request when there is none, so later
  // steps use it unchecked.
  const CallerGrant* grant_ = nullptr;
  EgressRequest request_;
  // The method sent upstream, upper-cased and without any _ARTIFACT suffix.
  std::string wire_method_;
  bool artifact_ = false;
  HeaderList caller_headers_;
  // The names of caller_headers_, including a Content-Type added for an upload, as the declaration
  // check takes them.
  std::vector<std::string> header_names_;
  std::vector<NamedMethod> named_methods_;
  std::map<std::string, std::string> header_map_;
  // Empty for a caller that declared nothing.
  std::optional<DeclCopy> decl_;
  // Set only for an upload by reference or an artifact response; the other requests leave it null.
  std::shared_ptr<const cal::KelnoFacade> facade_;
  std::uint64_t request_ceiling_ = 0;
  std::uint64_t response_ceiling_ = 0;
  std::vector<std::string> pin_;
  // A failed address lookup, held back so that the grant and credential checks answer first.
  std::optional<std::string> unresolved_;
  HeaderList credential_headers_;
  // Points at the configured source of the attached credential; null when the request named none,
  // which also rules out the retry.
  const CredentialSource* source_ = nullptr;
  // The place reserved for this call's record. It is held from before the body is read until the
  // call is committed.
  std::optional<RecordSlot> slot_;
  std::optional<std::string> request_body_;
  std::optional<std::string> credential_name_;
  std::optional<std::string> exchange_;  // of the attempt in flight
  bool unkept_ = false;                  // records were added since the keeper last ran
};

// The chain stops at the first check that returns false, and that check has already dealt with the
// connection, so nothing is answered here.
void Exchange::run() {
  if (!identify() || !check_shape() || !check_destination_and_method() || !check_declaration() ||
      !check_artifacts_and_ceilings() || !check_private_destination() || !attach_credential() ||
      !check_header_shadowing() || !check_wire_method() || !reserve_and_read_body() || !announce_attempt())
    return;
  // An empty result means the retry's attempt could not be announced and the tool already has its
  // answer.
  if (auto outcome = call_upstream()) answer_outcome(std::move(*outcome));
}

// ---- identification: token, grant, size; then the request itself ----
bool Exchange::identify() {
  auto head = read_head(conn_);
  if (!head) return false;
  // A missing token and an unknown one both end at the same iterator, so the caller gets the same
  // 401 and cannot tell them apart.
  auto who = head->token ? state_.callers_by_token.find(*head->token) : state_.callers_by_token.end();
  if (who == state_.callers_by_token.end()) {
    // The body is drained before the answer because closing a TCP socket with input unread can
    // reset the connection and lose the reply.
    drain_body(conn_, head->content_length);
    return coded(401, "missing or unknown X-Kelno-Egress-Token");
  }
  caller_ = who->second;
  grant_ = state_.grants.grant_of(caller_);
  if (grant_ == nullptr) {
    drain_body(conn_, head->content_length);
    return coded(403, fill("caller '{}' has no egress grant", {caller_}));
  }
  // The announced length is tested before the body is read, so an oversized one costs no buffer. A
  // body of exactly kMaxRequestBody passes.
  if (head->content_length > kMaxRequestBody) {
    return fixed(413, "body too large");
  }
  auto body = conn_.read_exact(head->content_length);
  if (!body) return false;
  // Blob reads branch off here, after the token, grant and size checks they share with egress
  // requests. serve_blob() handles the answer, so false simply ends the request.
  if (head->blob_route()) {
    serve_blob(conn_, state_, caller_, *body);
    return false;
  }
  auto parsed = read_egress_request(*body);
  if (!parsed) {
    return fixed(400, "bad egress request: " + parsed.error().to_string());
  }
  request_ = std::move(*parsed);
  return true;
}

// ---- request shape ----
bool Exchange::check_shape() {
  // Broker-owned and framing names are told by their trimmed, lower-cased
  // form before the name's own check, so that one spelled with a stray
  // blank is refused and recorded as the plain one is.
  for (const auto& [name, value] : request_.headers) {
    if (core::capability::is_broker_owned_header(name)) {
      recorded(403,
               fill("caller '{}' tried to set header '{}', which the broker owns — name a credential instead; "
                    "the broker attaches it and the caller never holds one",
                    {caller_, name}),
               fill("tried to set the broker-owned header '{}'", {name}));
      return false;
    }
    if (core::capability::is_framing_header(name)) {
      return recorded(403,
               fill("caller '{}' tried to set header '{}', which frames the HTTP message — the broker's "
                    "client sets it, since one set by a caller could smuggle a second request upstream",
                    {caller_, name}),
               fill("tried to set the framing header '{}'", {name}));
    }
    if (!core::capability::is_valid_header_name(name) || !header_value_ok(value)) {
      return fixed(400, fill("header '{}' is not a valid HTTP header name/value", {name}));
    }
    // Override methods are only collected here. The declaration and the grant judge them later,
    // once the wire method is known.
    if (auto method = overridden_method(name, value)) named_methods_.push_back({name, std::move(*method)});
  }
  if (request_.response_mode) {
    // The one accepted value is "artifact". Leaving the key out selects a text response returned
    // inline.
    if (*request_.response_mode != "artifact") {
      return fixed(400, "unsupported response_mode (expected artifact)");
    }
    artifact_ = true;
  }
  if (request_.body && request_.body_ref) {
    return fixed(400, "body and body_ref are mutually exclusive");
  }
  // The test is true when exactly one of the two is present: a body_ref without a content_type
  // fails, and so does a content_type beside an inline body.
  if (request_.content_type.has_value() != request_.body_ref.has_value()) {
    return fixed(400, "content_type is required exactly when body_ref is set");
  }
  caller_headers_.assign(request_.headers.begin(), request_.headers.end());
  header_map_ = request_.headers;
  if (request_.content_type) {
    // The header map is case-sensitive, so "content-type" from the caller would sit beside the
    // "Content-Type" added below and both would be sent. The names are compared in lower case to
    // catch that.
    bool duplicate = std::any_of(request_.headers.begin(), request_.headers.end(),
                                 [](const auto& h) { return ascii_lower(h.first) == "content-type"; });
    if (duplicate || !header_value_ok(*request_.content_type)) {
      return fixed(400, "invalid or duplicate content_type");
    }
    caller_headers_.emplace_back("Content-Type", *request_.content_type);
    header_map_["Content-Type"] = *request_.content_type;
  }
  // Names are gathered after the Content-Type is appended, so the declaration is asked about that
  // header as well.
  for (const auto& h : caller_headers_) header_names_.push_back(h.first);
  return true;
}

// ---- destination and method ----
bool Exchange::check_destination_and_method() {
  if (auto permitted = state_.policy.permits(request_.url); !permitted) {
    return recorded(403, fill("caller '{}' {}", {caller_, permitted.error().to_string()}),
             "destination outside the declared allowlist");
  }
  // Blank or absent means GET. With a body_ref, " post_artifact " is trimmed and upper-cased to
  // POST_ARTIFACT, and dropping the 9 characters of the suffix leaves POST.
  std::string method = ascii_upper(core::trim_white_space(request_.method));
  if (method.empty()) method = "GET";
  const bool artifact_method = method == "PUT_ARTIFACT" || method == "POST_ARTIFACT" || method == "PATCH_ARTIFACT";
  if (request_.body_ref) {
    if (!artifact_method) {
      return fixed(400, "body_ref requires POST_ARTIFACT, PUT_ARTIFACT, or PATCH_ARTIFACT");
    }
    method = method.substr(0, method.size() - std::string_view("_ARTIFACT").size());
  } else if (artifact_method) {
    return fixed(400, "artifact method requires body_ref");
  }
  // The method may still be one the broker does not support. check_wire_method() rejects that
  // later, after the declaration and the grant have had their say.
  wire_method_ = method;
  return true;
}

// ---- declaration: a declared caller spends one of its calls here ----
bool Exchange::check_declaration() {
  // A unique_lock, so that it can be released before a refusal is recorded and answered. Otherwise
  // other callers' checks would wait on the keeper and the connection.
  std::unique_lock lock(state_.declared_mu);
  auto it = state_.declared.find(caller_);
  // A caller without a declaration has no call ceiling here and goes on with decl_ empty.
  if (it == state_.declared.end()) return true;
  Declared& entry = it->second;
  // With max_calls at 3, the counts 0, 1 and 2 pass and the fourth request is refused. A maximum
  // of 0 refuses the first.
  if (entry.calls_made >= entry.max_calls) {
    std::uint32_t ceiling = entry.max_calls;
    lock.unlock();
    return recorded(403, fill("caller '{}' has made its {} permitted brokered calls", {caller_, std::to_string(ceiling)}),
             fill("exceeded its ceiling of {} brokered calls", {std::to_string(ceiling)}));
  }
  // Counted before the declaration is consulted, under the same lock as the test above. A request
  // denied below has therefore still spent a call, and two requests at once cannot both take the
  // last one.
  ++entry.calls_made;
  std::optional<std::string_view> cred;
  if (request_.credential) cred = *request_.credential;
  std::optional<core::capability::CapabilityDenied> denied =
      entry.declaration.permits(request_.url, wire_method_, cred, header_names_);
  // The wire method and each override method must be declared. A POST carrying an override to
  // DELETE needs both, and the first denial is the one reported.
  for (const auto& named : named_methods_)
    if (!denied) denied = entry.declaration.permits(request_.url, named.method, cred, header_names_);
  if (denied) {
    lock.unlock();
    return recorded(403, fill("caller '{}' {}", {caller_, denied->to_string()}),
             "undeclared capability: " + denied->to_string());
  }
  decl_ = DeclCopy{entry.declaration, entry.max_response_bytes, entry.max_request_bytes};
  return true;
}

// ---- artifacts and ceilings ----
bool Exchange::check_artifacts_and_ceilings() {
  if (request_.body_ref || artifact_) {
    {
      // Copying the pointer under the lock keeps this store alive for the whole exchange, even if
      // another is bound meanwhile.
      std::lock_guard lock(state_.store_mu);
      facade_ = state_.artifact_store;
    }
    if (!facade_) {
      return fixed(503, "artifact mode requires a run-bound writable memory");
    }
  }
  if (request_.body_ref) {
    // An undeclared caller has no blob capability, so it cannot upload by reference at all.
    if (!decl_ || !decl_->declaration.blob_read.value_or(false)) {
      return coded(403, "body_ref requires a declared blob read capability");
    }
    if (auto allowed = facade_->check_verb(core::Verb::Read, "*"); !allowed) {
      return recorded(403, fill("caller '{}' may not read blobs — {}", {caller_, allowed.error().to_string()}),
               "the run's principal may not read \"*\"");
    }
  }
  // Without a declaration, uploads and artifact responses get the default ceiling, while an inline
  // text response may go up to the maximum.
  request_ceiling_ = decl_ ? decl_->max_request_bytes : core::capability::kDefaultTransferBytes;
  response_ceiling_ = decl_ ? decl_->max_response_bytes
                            : (artifact_ ? core::capability::kDefaultTransferBytes : core::capability::kMaxTransferBytes);
  // Returns true when it has already answered. Both ends are allowed: 0 is refused, 1 and
  // kMaxTransferBytes pass, and one byte more is refused.
  auto out_of_range = [&](std::string_view label, std::uint64_t value) -> bool {
    if (value >= 1 && value <= core::capability::kMaxTransferBytes) return false;
    std::string detail = fill("{} is {}, outside 1..={} — refused rather than clamped",
                              {label, std::to_string(value), std::to_string(core::capability::kMaxTransferBytes)});
    answer(400, coded_error("RUN-E028", run_core::RunError::invalid_transfer_ceiling(caller_, detail).to_string()));
    return true;
  };
  // A ceiling is tested only for the artifact transfer that uses it, so an odd request ceiling
  // does not stop a request without a body_ref.
  if (artifact_ && out_of_range("max_response_bytes", response_ceiling_)) return false;
  if (request_.body_ref && out_of_range("max_request_bytes", request_ceiling_)) return false;
  return true;
}

// ---- private destinations, then the grant's methods ----
bool Exchange::check_private_destination() {
  // Applies only when the policy is unrestricted, as no host list has then vouched for the
  // destination. Under a restricted policy, the allowlist check has already decided.
  if (decl_ && state_.policy.is_unrestricted()) {
    auto check = egress::check_destination_addresses(request_.url);
    if (check.verdict == egress::AddressCheck::Verdict::Private) {
      recorded(403,
               fill("caller '{}' tried to reach a private or loopback destination — a capability declaration "
                    "alone cannot authorize one; the host must name it in allow_hosts",
                    {caller_}),
               "private or loopback destination without an explicit allow_hosts entry");
      return false;
    }
    if (check.verdict == egress::AddressCheck::Verdict::Unresolved) unresolved_ = check.detail;
    // The addresses just checked travel with the call as first_hop_pin, because a second lookup of
    // the same name could give different ones.
    pin_ = std::move(check.addresses);
  }
  // Both this method and any named by an override header must be granted, so a GET naming DELETE
  // needs a grant for each.
  if (!grant_->permits_method(wire_method_)) {
    return recorded(403, fill("caller '{}' {}", {caller_, egress::EgressDenied::method(wire_method_).to_string()}),
             fill("method {} is not permitted for this caller", {wire_method_}));
  }
  // An upstream may act on the method an override header names; it is
  // granted as that method would be.
  for (const auto& [header, method] : named_methods_)
    if (!grant_->permits_method(method)) {
      return recorded(403,
                      fill("caller '{}' {} — named by its '{}' header",
                           {caller_, egress::EgressDenied::method(method).to_string(), header}),
                      fill("method {} named by header '{}' is not permitted for this caller", {method, header}));
    }
  return true;
}

// ---- credential: bound to the run's principal, granted for this host ----
bool Exchange::attach_credential() {
  if (!request_.credential) return true;
  const std::string& name = *request_.credential;
  std::optional<std::string> owner;
  {
    // The owner is copied out and the lock released before principal_mu is taken, so the two are
    // not held together.
    std::lock_guard lock(state_.owners_mu);
    if (auto it = state_.credential_owners.find(name); it != state_.credential_owners.end()) owner = it->second;
  }
  if (owner) {
    std::optional<std::string> principal;
    {
      std::lock_guard lock(state_.principal_mu);
      principal = state_.run_principal;
    }
    // Compares optionals: a run with no bound principal differs from any owner and is refused. A
    // credential without an owner skips this test.
    if (principal != owner) {
      return recorded(403,
               fill("caller '{}' may not use credential '{}' — it is bound to a different run principal",
                    {caller_, name}),
               fill("credential '{}' is bound to principal '{}', and this run executes as {}",
                    {name, *owner, principal ? *principal : std::string("no bound principal")}));
    }
  }
  // The grant is asked before the credential is looked up, so a caller without a grant learns
  // nothing about whether that name is configured.
  switch (grant_->permits_credential(name, request_.url)) {
    case CredentialPermit::NotGranted:
      return recorded(403, fill("caller '{}' may not use credential '{}'", {caller_, name}),
               fill("credential '{}' is not granted to this caller", {name}));
    case CredentialPermit::OtherHost:
      return recorded(403,
               fill("caller '{}' may not send credential '{}' to this host — the grant pairs it with a "
                    "different one",
                    {caller_, name}),
               fill("credential '{}' is granted to this caller only for other hosts", {name}));
    case CredentialPermit::Granted:
      break;
  }
  auto found = state_.credentials.find(name);
  if (found == state_.credentials.end()) {
    return fixed(400, fill("no credential named '{}' is configured for this run", {name}));
  }
  // Kept for call_upstream(), which needs the source again to resolve a fresh credential after a
  // 401.
  source_ = &found->second;
  auto credential = resolve_credential(name, *source_, state_.credential_cache);
  if (!credential) {
    // The caller gets a general message; the source's own error goes into the refusal record as
    // its reason.
    recorded(403,
             fill("caller '{}' could not be given credential '{}' — its source did not resolve; the run's "
                  "audit trail records why",
                  {caller_, name}),
             std::move(credential).error());
    return false;
  }
  credential_headers_.push_back(credential->wire_header());
  credential_name_ = name;
  return true;
}

// A caller header may not stand where a configured credential goes.
bool Exchange::check_header_shadowing() {
  // Needs the resolved credential, as that decides which header name is taken. Without one the
  // inner loop has nothing to compare and the check passes.
  for (const auto& h : caller_headers_) {
    std::string lowered = ascii_lower(trim_ascii(h.first));
    for (const auto& c : credential_headers_)
      if (lowered == ascii_lower(trim_ascii(c.first))) {
        return recorded(403,
                 fill("caller '{}' tried to set header '{}', which carries a configured credential on this "
                      "host — name the credential instead",
                      {caller_, h.first}),
                 fill("tried to set the broker-owned header '{}'", {h.first}));
      }
  }
  return true;
}

bool Exchange::check_wire_method() {
  constexpr std::string_view kMethods[] = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"};
  // Exact comparison works because the method is already upper-cased. Being granted is not enough:
  // a grant listing TRACE still ends in this 400.
  if (std::find(std::begin(kMethods), std::end(kMethods), wire_method_) == std::end(kMethods)) {
    return fixed(400, fill("unsupported method '{}'", {wire_method_}));
  }
  // The lookup failure held since the address check is answered here, before a record slot is
  // taken or a body read.
  if (unresolved_) {
    return fixed(502, "upstream: " + *unresolved_);
  }
  return true;
}

// ---- request body: the call's record is reserved before anything is read or sent ----
bool Exchange::reserve_and_read_body() {
  // Reserving first means a full record list stops the request while nothing has been sent,
  // instead of leaving a finished call with no place for its record.
  slot_ = RecordSlot::reserve(state_, RecordSlot::Kind::Call);
  if (!slot_) {
    return recorded(403, fill(kCallLimitMessage, {caller_}), std::string(kCallLimitReason));
  }
  if (request_.body_ref) return read_upload(facade_, request_ceiling_);
  // With no body this stays empty, and the call record then has no request digest. An empty body
  // given as "" is present and gets one.
  if (request_.body) request_body_ = request_.body;
  return true;
}

// ---- attempt record: the exchange is on record before its first byte leaves ----
bool Exchange::announce_attempt() {
  // Runs once for each request sent, so a retry gets an id of its own and its records are not
  // mixed with the first call's.
  auto id = mint_token();
  if (!id) return fixed(503, kUnsentAttempt);
  exchange_ = std::move(*id);
  note_attempt(state_, EgressAttempt{caller_, wire_method_, request_.url, *exchange_});
  // The keeper is called directly here, as there is no answer to send yet. It also covers records
  // still waiting from earlier steps: the blob read of an upload, or the first call before a
  // retry.
  unkept_ = false;
  if (keep_records(state_)) return true;
  // Should the attempt reach the journal later, it is not taken for one cut
  // short by a stopped driver.
  note("the exchange could not be put on record, and was not sent");
  // note() has just set the flag again. It is cleared, and the reply sent without answer(), so
  // that the keeper that failed is not run a second time for this reply.
  unkept_ = false;
  (void)respond(conn_, 503, plain_error(kUnsentAttempt));
  return false;
}

// ---- upstream call, with one retry after an upstream rejected a minted
// credential that reached it; none when the retry's attempt was answered ----
std::optional<Dispatched> Exchange::call_upstream() {
  DispatchRequest call;
  call.url = request_.url;
  call.method = wire_method_;
  call.body = request_body_;
  call.credential_headers = credential_headers_;
  call.caller_headers = caller_headers_;
  call.grant = grant_;
  // Points into decl_, which stays unchanged for as long as the dispatch runs.
  call.declaration = decl_ ? &decl_->declaration : nullptr;
  call.response_ceiling = response_ceiling_;
  call.raw = artifact_;
  call.caller = caller_;
  call.first_hop_pin = pin_;
  call.exchange = exchange_;
  Dispatched outcome = dispatch(call, state_);

  auto* d = std::get_if<Dispatched::Delivered>(&outcome.outcome);
  // A retry is considered only for a delivered 401 whose credential headers reached the final
  // request and came from a source other than the environment. In every other case the first
  // outcome stands.
  if (!d || !source_ || source_->is_env() || d->status != 401 || !d->headers_forwarded) return outcome;
  // Happens before the method test, so a POST answered with 401 is not repeated, yet the next
  // request resolves a new credential instead of the rejected one.
  invalidate_credential(*credential_name_, state_.credential_cache);
  // Other methods may change something upstream, and sending them twice could do it twice.
  if (wire_method_ != "GET" && wire_method_ != "HEAD") return outcome;
  auto again = resolve_credential(*credential_name_, *source_, state_.credential_cache);
  // The slot is reserved only if a new credential was obtained. Should either be missing, the
  // first outcome is returned with slot_ still uncommitted, so finish() can record it normally.
  auto retry_slot = again ? RecordSlot::reserve(state_, RecordSlot::Kind::Call) : std::nullopt;
  if (!again || !retry_slot) return outcome;
  // The first call is recorded as it came back; the retry takes a new record.
  std::string text = scrub_reflected(d->body, credential_headers_);
  EgressCall first;
  first.caller = caller_;
  first.method = wire_method_;
  first.destination = d->final_url;
  first.status = d->status;
  first.redirects = d->redirects;
  if (request_body_) first.request_digest = digest_bytes(*request_body_);
  // The digest follows the same rule as in finish(): raw bytes in artifact mode, scrubbed text
  // otherwise.
  const std::string& kept = artifact_ ? d->body : text;
  first.response_digest = digest_bytes(kept);
  first.response_bytes = kept.size();
  first.credential = *credential_name_;
  first.headers = header_map_;
  first.exchange = exchange_;
  // The order matters: the first call is committed to the old slot before the new one replaces it,
  // and before announce_attempt() changes exchange_. The keeper run in that step then covers this
  // call together with the new attempt.
  slot_->commit(std::move(first));
  unkept_ = true;
  slot_ = std::move(retry_slot);
  if (!announce_attempt()) return std::nullopt;
  // Replaces the rejected header instead of adding to it. finish() later searches the response for
  // this new value, so the member and the call must both change.
  credential_headers_ = {again->wire_header()};
  call.credential_headers = credential_headers_;
  call.exchange = exchange_;
  // This outcome is final, so a second 401 goes back to the caller as it is.
  return dispatch(call, state_);
}

// ---- outcome ----
void Exchange::answer_outcome(Dispatched dispatch_outcome) {
  std::visit(
      [&](auto&& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Dispatched::Delivered>) {
          // The slot is engaged here: reserve_and_read_body() filled it, and a retry put its own
          // in its place.
          finish(std::move(o), credential_headers_, facade_, std::move(*slot_));
        } else if constexpr (std::is_same_v<O, Dispatched::Refused>) {
          // No note is added in this branch. Setting the flag makes the answer run the keeper all
          // the same.
          unkept_ = true;
          coded(403, o.message);
        } else if constexpr (std::is_same_v<O, Dispatched::TooLarge>) {
          // The record names the URL that sent the oversized response, which after redirects can
          // differ from the one asked for.
          recorded(403,
                   fill("caller '{}' received a response larger than its {}-byte ceiling — refused rather than "
                        "truncated",
                        {caller_, std::to_string(response_ceiling_)}),
                   fill("response exceeds its {}-byte ceiling", {std::to_string(response_ceiling_)}), o.final_url);
        } else if constexpr (std::is_same_v<O, Dispatched::NotText>) {
          recorded(502,
                   fill("upstream: response body is not UTF-8 text ({}) — the broker carries text bodies only, and "
                        "refuses rather than handing back an empty one with the upstream's status",
                        {o.message}),
                   "response body is not UTF-8 text: " + o.message, o.final_url);
        } else {
          // However it failed, the exchange had left: its end is recorded.
          if (o.recorded) unkept_ = true;
          else note(std::string(kExchangeFailedReason) + o.message, std::nullopt, EgressRefusal::Kind::Failed);
          // In this branch the flag is set either way, so the end of the exchange is kept before
          // the 502 is sent.
          fixed(502, "upstream: " + o.message);
        }
      },
      std::move(dispatch_outcome.outcome));
}

// Loads the stored blob into request_body_ and records the read. It returns false after answering,
// like the checks.
bool Exchange::read_upload(const std::shared_ptr<const cal::KelnoFacade>& upload_facade, std::uint64_t ceiling) {
  const std::string& uri = *request_.body_ref;
  auto too_large = [&](std::uint64_t length) {
    recorded(413,
             fill("caller '{}' asked to upload a {}-byte artifact, larger than its {}-byte max_request_bytes ceiling "
                  "— refused before any byte was sent upstream",
                  {caller_, std::to_string(length), std::to_string(ceiling)}),
             fill("artifact upload exceeds its {}-byte ceiling", {std::to_string(ceiling)}));
  };
  // The length is asked for first, so a blob over the ceiling is refused without loading it. One
  // of exactly the ceiling passes.
  auto length = upload_facade->with_store([&](store::Kelno& s) { return store::blob_len(s, uri); });
  if (!length) {
    fixed(400, length.error().to_string());
    return false;
  }
  if (*length > ceiling) {
    too_large(*length);
    return false;
  }
  // Reserved before the bytes are read, so a blob is not loaded when its read could not be
  // recorded.
  auto read_slot = RecordSlot::reserve(state_, RecordSlot::Kind::BlobRead);
  if (!read_slot) {
    recorded(403,
             fill("caller '{}' reached this broker's limit of 4096 recorded blob reads — refused rather than served "
                  "without a record",
                  {caller_}),
             "broker record limit of 4096 blob reads reached");
    return false;
  }
  auto bytes = upload_facade->with_store([&](store::Kelno& s) { return store::get_blob(s, uri); });
  if (!bytes) {
    fixed(400, bytes.error().to_string());
    return false;
  }
  // Tested again on the actual bytes, since the length came from a separate call into the store.
  if (bytes->size() > ceiling) {
    too_large(bytes->size());
    return false;
  }
  read_slot->commit(BlobRead{caller_, uri, bytes->size()});
  // The read is not kept yet. The keeper run in announce_attempt() covers it before the request
  // leaves.
  unkept_ = true;
  // Copied by length, so binary content with zero bytes survives in the string.
  request_body_ = std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return true;
}

// Turns a delivered response into the tool's answer. Each path commits exactly one call record
// first, including those that withhold the response.
void Exchange::finish(Dispatched::Delivered delivered_reply, const HeaderList& credential_headers,
                      const std::shared_ptr<const cal::KelnoFacade>& facade, RecordSlot slot) {
  EgressCall call;
  call.caller = caller_;
  call.method = wire_method_;
  call.destination = delivered_reply.final_url;
  call.status = delivered_reply.status;
  call.redirects = delivered_reply.redirects;
  if (request_body_) call.request_digest = digest_bytes(*request_body_);
  // Named only if its headers went with the final request; a redirect that dropped them leaves the
  // field absent.
  if (credential_name_ && delivered_reply.headers_forwarded) call.credential = *credential_name_;
  call.headers = header_map_;
  call.exchange = exchange_;
  // Moves `call` away, so it may run once per path, and fields such as response_ref must be set
  // before it.
  auto record = [&](std::string_view kept) {
    call.response_digest = digest_bytes(kept);
    call.response_bytes = kept.size();
    slot.commit(std::move(call));
    unkept_ = true;
  };

  // Values of 7 characters or fewer are ignored, as they could match by chance; from 8 on, a match
  // counts. The media type goes to the tool in artifact mode and is not scrubbed, so a match
  // withholds the response.
  for (const auto& [name, value] : credential_headers)
    if (value.size() > 7 && delivered_reply.media_type.find(value) != std::string::npos) {
      record(delivered_reply.body);
      fixed(502, "upstream reflected a credential in media type");
      return;
    }
  if (!artifact_) {
    // Scrubbing comes before recording, so the digest and size describe the text the tool
    // receives, not the raw upstream body.
    std::string text = scrub_reflected(std::move(delivered_reply.body), credential_headers);
    record(text);
    std::string out;
    core::JsonTextWriter w(out);
    // The broker answers 200 for any delivered response and puts the upstream's status inside. An
    // upstream 404 arrives as a 200 whose document has "status" 404.
    w.begin_object().key("body").string(text).key("status").unsigned_integer(delivered_reply.status).end_object();
    answer(200, out);
    return;
  }
  // Artifact bytes are stored unaltered, so they cannot be scrubbed; a reflected credential
  // refuses the whole response, and this must happen before put_blob().
  for (const auto& [name, value] : credential_headers) {
    bool reflected = value.size() > 7 && delivered_reply.body.find(value) != std::string::npos;
    constexpr std::string_view kBearer = "Bearer ";
    // Upstreams may echo the token without its scheme. For "Bearer abcdefgh", the 15 characters
    // are searched first, then the 8 after the prefix. A token of 7 or fewer is not searched for
    // alone.
    if (!reflected && value.starts_with(kBearer) && value.size() - kBearer.size() > 7)
      reflected = delivered_reply.body.find(std::string_view(value).substr(kBearer.size())) != std::string::npos;
    if (reflected) {
      record(delivered_reply.body);
      fixed(502, "upstream reflected a credential in binary response");
      return;
    }
  }
  auto stored = facade->with_store([&](store::Kelno& s) {
    return store::put_blob(s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(delivered_reply.body.data()),
                                                            delivered_reply.body.size()));
  });
  // The upstream has already acted, so the call is recorded even though storing failed, but
  // without a mime or ref.
  if (!stored) {
    record(delivered_reply.body);
    fixed(502, "artifact storage failed: " + stored.error().to_string());
    return;
  }
  // Set before record() moves the call away.
  call.response_mime = delivered_reply.media_type;
  call.response_ref = *stored;
  std::string digest = digest_bytes(delivered_reply.body);
  const std::uint64_t length = delivered_reply.body.size();
  record(delivered_reply.body);
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object()
      .key("bytes")
      .unsigned_integer(length)
      .key("mime")
      .string(delivered_reply.media_type)
      .key("ref")
      .string(*stored)
      .key("sha256")
      .string(digest)
      .key("status")
      .unsigned_integer(delivered_reply.status)
      .end_object();
  answer(200, out);
}

}  // namespace

// A fresh Exchange for each request, so nothing but the shared broker state carries over to the
// next.
void serve_one(Connection& conn, BrokerState& state) { Exchange(conn, state).run(); }

}  // namespace kelno::run::broker
