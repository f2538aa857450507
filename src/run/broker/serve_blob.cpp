// The /blob route: a declared caller reads one stored blob of the memory the
// host wired, offline, as raw bytes. Sealed blobs are never opened here: the
// broker holds no key. Every read served and every refusal is kept through
// the bound record keeper before its answer goes back to the tool.
#include "cal/facade/kelno_facade.hpp"
#include "core/crypto/sha256.hpp"
#include "core/text/fill.hpp"
#include "core/text/hex.hpp"
#include "run/broker/broker_state.hpp"
#include "run/broker/request_doc.hpp"
#include "run/broker/wire.hpp"
#include "store/blob/blob_store.hpp"

namespace kelno::run::broker {

using core::fill;

std::string digest_bytes(std::string_view bytes) {
  auto d = core::sha256(bytes);
  return "sha256:" + core::lower_hex(std::span<const std::uint8_t>(d.data(), d.size()));
}

namespace {

// Keeps the records just made (a refusal noted, a read committed) before
// their answer goes back; when they cannot be kept the tool gets a 503 in
// place of that answer, and false.
bool records_kept(Connection& conn, BrokerState& state) {
  if (keep_records(state)) return true;
  (void)respond(conn, 503, plain_error(kUnkeptAnswer));
  return false;
}

}  // namespace

void serve_blob(Connection& conn, BrokerState& state, const std::string& caller, const std::string& body) {
  auto request = read_blob_request(body);
  if (!request) {
    (void)respond(conn, 400, plain_error("bad blob request: " + request.error().to_string()));
    return;
  }
  bool declared = false;
  {
    std::lock_guard lock(state.declared_mu);
    if (auto it = state.declared.find(caller); it != state.declared.end())
      declared = it->second.declaration.blob_read.value_or(false);
  }
  if (!declared) {
    note_refusal(state, EgressRefusal{caller, request->uri, "read a CAS blob without declaring the 'blob' capability"});
    if (records_kept(conn, state))
      (void)respond(conn, 403,
                    coded_error(state.refusal_code, fill("caller '{}' asked to read a blob without declaring "
                                                         "{\"blob\": {\"read\": true}}",
                                                         {caller})));
    return;
  }
  // A run bound to a memory reads its blobs with the run principal's rights,
  // as the host's own blob reads do.
  std::shared_ptr<const cal::KelnoFacade> facade;
  {
    std::lock_guard lock(state.store_mu);
    facade = state.artifact_store;
  }
  if (facade) {
    if (auto allowed = facade->check_verb(core::Verb::Read, "*"); !allowed) {
      note_refusal(state, EgressRefusal{caller, request->uri, "the run's principal may not read \"*\""});
      if (records_kept(conn, state))
        (void)respond(conn, 403,
                      coded_error(state.refusal_code,
                                  fill("caller '{}' may not read blobs — {}", {caller, allowed.error().to_string()})));
      return;
    }
    facade.reset();
  }
  std::optional<std::string> locator;
  {
    std::lock_guard lock(state.locator_mu);
    locator = state.blob_locator;
  }
  if (!locator) {
    (void)respond(conn, 503, plain_error("this host wired no memory for blob reads"));
    return;
  }
  auto slot = RecordSlot::reserve(state, RecordSlot::Kind::BlobRead);
  if (!slot) {
    note_refusal(state, EgressRefusal{caller, request->uri, "broker record limit of 4096 blob reads reached"});
    if (records_kept(conn, state))
      (void)respond(conn, 403,
                    coded_error(state.refusal_code, fill("caller '{}' reached this broker's limit of 4096 recorded "
                                                         "blob reads — refused rather than served without a record",
                                                         {caller})));
    return;
  }
  auto bytes = store::read_blob_offline(*locator, request->uri);
  if (!bytes) {
    (void)respond(conn, 404, plain_error(bytes.error().to_string()));
    return;
  }
  if (!*bytes) {
    (void)respond(conn, 409,
                  plain_error(fill("blob {} is encrypted at rest; a sandboxed tool cannot open it", {request->uri})));
    return;
  }
  const auto& data = **bytes;
  slot->commit(BlobRead{caller, request->uri, data.size()});
  if (!records_kept(conn, state)) return;
  (void)respond_octets(conn, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace kelno::run::broker
