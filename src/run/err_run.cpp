/*
 * Turns a store error into a run error, keeping its message.
 */
#include "run/err_run.hpp"

namespace kelno::run {

run_core::RunError err_run(const core::KelnoError& error) { return run_core::RunError::store_failure(error.to_string()); }

}  // namespace kelno::run
