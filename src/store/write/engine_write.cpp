/*
 * Decides whether the calling thread may write to an engine namespace, from a per-thread flag that
 * EngineWrite scopes raise and restore. Both checks go through gate_open and share one refusal
 * error.
 */
#include "store/write/engine_write.hpp"

#include "core/authz/engine_namespaces.hpp"
#include "core/json/debug_quote.hpp"
#include "store/kelno.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::store {

namespace {
thread_local bool engine_open = false;
constexpr std::string_view kAttestNamespace = "agent:attest";
}  // namespace

// Scopes nest: the flag is ORed, so EngineWrite(false) inside an open scope leaves it true. The
// destructor puts back was_, so scopes must end in reverse order.
EngineWrite::EngineWrite(bool open) : was_(engine_open) { engine_open = engine_open || open; }

EngineWrite::~EngineWrite() { engine_open = was_; }

bool EngineWrite::open() { return engine_open; }

namespace {

core::KelnoError engine_write_refused(std::string_view ns) {
  std::string message = "namespace ";
  core::append_quote_debug(message, ns);
  message.append(
      " holds the engine's own records: only the engine writes there, and a host write needs admin on "
      "namespace \"*\"");
  return core::KelnoError::authorization_denied(std::move(message));
}

bool gate_open(std::string_view ns) {
  return !core::is_engine_namespace(ns) || engine_open || MachineryWrite::open();
}

}  // namespace

core::Result<void> check_engine_namespace(const Kelno& store, std::string_view ns) {
  if (gate_open(ns) || (ns == kAttestNamespace && store.attesting())) return {};
  return std::unexpected(engine_write_refused(ns));
}

core::Result<void> check_engine_replace(std::string_view ns) {
  // No attestation exception here: replacing a stored engine record needs an open scope even while
  // store.attesting() is true.
  if (gate_open(ns)) return {};
  return std::unexpected(engine_write_refused(ns));
}

}  // namespace kelno::store
