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

EngineWrite::EngineWrite(bool open) : was_(engine_open) { engine_open = engine_open || open; }

EngineWrite::~EngineWrite() { engine_open = was_; }

bool EngineWrite::open() { return engine_open; }

core::Result<void> check_engine_namespace(const Kelno& store, std::string_view ns) {
  if (!core::is_engine_namespace(ns) || engine_open || MachineryWrite::open()) return {};
  if (ns == kAttestNamespace && store.attesting()) return {};
  std::string message = "namespace ";
  core::append_quote_debug(message, ns);
  message.append(
      " holds the engine's own records: only the engine writes there, and a host write needs admin on "
      "namespace \"*\"");
  return std::unexpected(core::KelnoError::authorization_denied(std::move(message)));
}

}  // namespace kelno::store
