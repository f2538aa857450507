#pragma once
// The data of one Python Kelno object: the opened memory and the session it
// was opened for. The store is released when the last holder lets go.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "py/python.hpp"

namespace kelno::cal {
class KelnoFacade;
class CalExecutor;
}

namespace kelno::core::decide {
class DecisionBackend;
}

namespace kelno::run::runner {
class InspectCache;
}

namespace kelno::py {

// The Python callable of the embedder the store currently holds, as seen by
// the garbage collector. Borrowed: the installed embedder owns the
// reference. Read and written only with the interpreter lock held, so the
// collector (which runs under it) never sees a pointer the embedder has
// already let go of.
struct EmbedSlot {
  PyObject* callable = nullptr;
};

// Which of the host's reranker settings owns the store's reranker slot.
// Lock order: this mutex, then the facade's store mutex.
struct HostDecide {
  std::mutex mu;
  // The chain set_decider installed; decide copies the reference and calls
  // it without this lock.
  std::shared_ptr<const core::decide::DecisionBackend> chain;
  // A command reranker was installed; it keeps the slot for the rest of the
  // handle's life.
  bool rerank_cmd_installed = false;
  // The slot holds the decision reranker. Never true together with the
  // flag above.
  bool decision_rerank_installed = false;
};

struct KelnoHandle {
  // Every store access goes through the facade; the memory closes when the
  // last holder of the facade lets go.
  std::shared_ptr<cal::KelnoFacade> facade;
  std::string path;
  std::string ns;
  std::string actor;
  // Runs CAL for cal and cal_prepare; replaced whole by set_max_limit while
  // the handle is borrowed exclusively.
  std::shared_ptr<cal::CalExecutor> executor;
  std::shared_ptr<EmbedSlot> embed_slot = std::make_shared<EmbedSlot>();
  HostDecide host_decide;
  // What this handle's inspections derived from run manifests.
  std::shared_ptr<run::runner::InspectCache> inspect_cache;
  // Calls in flight: a count of shared borrows, or -1 while one call holds
  // the handle exclusively. Calls run with the interpreter lock released, so
  // the interpreter lock does not serialise them.
  std::atomic<std::int64_t> borrows{0};
  // The process that opened the memory. A child forked from it inherits
  // this object but not the threads, file locks and sessions behind it: it
  // is refused every call, and its copy is never closed (closing would end
  // the parent's PostgreSQL sessions and file state).
  std::int64_t owner_pid = 0;
};

}  // namespace kelno::py
