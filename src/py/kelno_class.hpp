#pragma once
#include "py/failure.hpp"

namespace kelno::py {

// The type object of the class kelno.Kelno, created on first use; a borrowed
// reference that lives as long as the process.
PyResult<PyObject*> kelno_type();

}  // namespace kelno::py
