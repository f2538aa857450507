#pragma once
// The one gate of the engine's namespaces (core/authz/engine_namespaces.hpp):
// every grain a write prepares (add, batch, supersede, CAL ADD and BATCH,
// migration and the importers, the memory tool, bundle import, pack
// install) passes `check_engine_namespace`, below every verb, so a verb
// that forgets its own check still stores nothing there.
//
// The gate opens only for a thread that holds an EngineWrite: the engine's
// own paths (GRANT and REVOKE, the audit appender, the run machinery, the
// attestation writer, the loop engine and its review verbs, the trigger
// evaluator, the host-record verbs after their own rights check) open one
// around their writes, and the facade opens one for a host call whose
// principal holds admin on every namespace (the owner's handle, a memory's
// own restore). A caller cannot set it: it is a scope on the thread, not
// an argument or a field of a record.
#include <string_view>

#include "core/result.hpp"

namespace kelno::store {

class Kelno;

class EngineWrite {
 public:
  // `open` false makes a scope that grants nothing, for callers that decide
  // at run time.
  explicit EngineWrite(bool open = true);
  ~EngineWrite();
  EngineWrite(const EngineWrite&) = delete;
  EngineWrite& operator=(const EngineWrite&) = delete;

  // Whether one is open on the calling thread.
  static bool open();

 private:
  bool was_;
};

// AUT-E001 for a grain in one of the engine's namespaces written without an
// EngineWrite (or the machinery's own scope) open on the thread;
// attestations pass while the handle writes them.
core::Result<void> check_engine_namespace(const Kelno& store, std::string_view ns);

// The same for a new version of a stored grain in namespace `ns`: retiring
// one of the engine's records (a grant, the loop's state) is a write there
// too, wherever the new version goes.
core::Result<void> check_engine_replace(std::string_view ns);

}  // namespace kelno::store
