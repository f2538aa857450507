#include "loop/analyzer/findings.hpp"

#include <algorithm>

namespace kelno::loop {

void sort_by_target(std::vector<RecDraft>& drafts) {
  std::ranges::stable_sort(drafts, {}, &RecDraft::target);
}

}  // namespace kelno::loop
