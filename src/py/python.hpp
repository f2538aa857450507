#pragma once
// The one place the Python C API is included; everything here is built
// against the limited API, so the module loads on every CPython >= 3.11.
#ifndef Py_LIMITED_API
#error "the module is built against the limited API only"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
