#pragma once
// The loop engine. Every operation runs against a substrate it is handed
// and keeps nothing of it; the engine itself holds only configuration.
#include <optional>
#include <vector>

#include "loop/records/enums.hpp"
#include "loop/records/loop_result.hpp"
#include "loop/records/recommendation.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

class Engine {
 public:
  // The stored recommendations with their status from the loop state
  // (pending when the state does not know them), those of `filter` only
  // when one is given; by severity descending, then creation time, dedup
  // key and address ascending. One unreadable recommendation fails the
  // whole listing. Reads only.
  LoopResult<std::vector<Recommendation>> recommendations(const Substrate& substrate,
                                                          std::optional<RecStatus> filter) const;
};

}  // namespace kelno::loop
