#pragma once
// The _Job class: a name, a live _Env and an optional main _Function.

#include "python/from_py.hpp"
#include "python/py.hpp"
#include "sdk/job.hpp"

namespace orbo::python {

// The class, created on first need and kept for the process.
PyResult<PyTypeObject*> job_class();

// The self-contained snapshot of a _Job as it is now: its name, a copy of its
// environment taken under the environment's read lock, and a copy of its main
// function. A job without a main function raises RuntimeError
// "Job is missing main function!" before anything else is read.
template <>
PyResult<sdk::OrboJob> from_py<sdk::OrboJob>(PyObject* instance, const char* argument);

}  // namespace orbo::python
