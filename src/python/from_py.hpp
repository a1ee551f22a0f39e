#pragma once
// The conversion of an instance of one of the module's classes into the
// native record behind it.

#include "python/py.hpp"

namespace orbo::python {

// The record behind `instance`, or a raised Python error: TypeError naming
// `argument` when `instance` is not of the record's class. Specialised next
// to each class (sdk::OrboEnv, sdk::OrboFunction, sdk::OrboJob).
template <class Record>
PyResult<Record> from_py(PyObject* instance, const char* argument);

}  // namespace orbo::python
