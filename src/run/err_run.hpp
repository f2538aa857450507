#pragma once
// A store error met by the run machinery, as the run error that carries its
// display text (RUN-E020).
#include "core/kelno_error.hpp"
#include "run_core/run_error.hpp"

namespace kelno::run {

run_core::RunError err_run(const core::KelnoError& error);

}  // namespace kelno::run
