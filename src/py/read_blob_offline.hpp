#pragma once
// The module function read_blob_offline(db_path, uri).
#include "py/failure.hpp"

namespace kelno::py {

// Adds the function to the module being executed.
PyResult<void> add_read_blob_offline(PyObject* module);

}  // namespace kelno::py
