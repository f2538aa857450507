#pragma once
// A run operation on the store under the facade's lock, for operations whose
// own errors are run errors: a failure to take the lock (a poisoned or
// re-entered store) becomes the run's store failure, so the caller sees one
// run result.
#include <type_traits>
#include <utility>

#include "cal/facade/kelno_facade.hpp"
#include "run/err_run.hpp"

namespace kelno::run {

template <class F>
std::invoke_result_t<F, store::Kelno&> locked_run(const cal::KelnoFacade& facade, F&& action) {
  auto result = facade.with_store(std::forward<F>(action));
  if (!result) return std::unexpected(err_run(result.error()));
  return std::move(*result);
}

}  // namespace kelno::run
