#pragma once
// The module function pack_validate(dir); Kelno.pack_install is declared
// with the other methods.
#include "py/failure.hpp"

namespace kelno::py {

// Adds pack_validate to the module being executed.
PyResult<void> add_pack_functions(PyObject* module);

}  // namespace kelno::py
