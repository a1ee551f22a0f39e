#pragma once
// The _Function class: a job's main function, fixed when it is made.

#include "python/from_py.hpp"
#include "python/py.hpp"
#include "sdk/function.hpp"

namespace orbo::python {

// The class, created on first need and kept for the process.
PyResult<PyTypeObject*> function_class();

// A copy of the function a _Function holds.
template <>
PyResult<sdk::OrboFunction> from_py<sdk::OrboFunction>(PyObject* instance, const char* argument);

}  // namespace orbo::python
