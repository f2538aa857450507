#pragma once
#include "py/failure.hpp"

namespace kelno::py {

// The class kelno.PackError (a ValueError), created once per process on first
// use. Returns a borrowed reference that lives as long as the process.
PyResult<PyObject*> pack_error_type();

}  // namespace kelno::py
