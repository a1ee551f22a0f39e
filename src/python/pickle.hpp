#pragma once
// Serialising a Python callable with cloudpickle.

#include <cstdint>
#include <vector>

#include "python/py.hpp"

namespace orbo::python::pickle {

// cloudpickle.dumps(object) as bytes. The module is imported on every call
// (the host answers repeats from its module cache). Errors of the import,
// of the attribute look-up and of dumps itself are raised unchanged; a
// result that is not a sequence of byte values (a str, say) is a TypeError.
PyResult<std::vector<std::uint8_t>> dumps(PyObject* object);

}  // namespace orbo::python::pickle
