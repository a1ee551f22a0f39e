#pragma once
// The _Client class: the SDK's client as Python sees it.

#include "python/py.hpp"

namespace orbo::python {

// The class, created on first need and kept for the process.
PyResult<PyTypeObject*> client_class();

}  // namespace orbo::python
