#pragma once
// The scopes that open the engine's namespaces to a write (EngineWrite, the
// machinery's own) belong to a thread. Work a write hands to a helper
// thread (preparing its grains beside its rows' write) runs under the
// scopes of the thread that handed it over, so that a write prepares alike
// whichever thread prepares it.
#include <optional>
#include <utility>

#include "store/write/engine_write.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::store {

class CallerScopes {
 public:
  // The scopes open on the constructing thread.
  CallerScopes() : engine_(EngineWrite::open()), machinery_(MachineryWrite::open()) {}

  template <class Work>
  decltype(auto) run(Work&& work) const {
    const EngineWrite engine(engine_);
    std::optional<MachineryWrite> machinery;
    if (machinery_) machinery.emplace();
    return std::forward<Work>(work)();
  }

 private:
  bool engine_;
  bool machinery_;
};

}  // namespace kelno::store
