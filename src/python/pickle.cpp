/*
 * Calls cloudpickle.dumps on an object and turns its result into a vector of byte values. A bytes
 * result is copied directly. Any other sequence except str is walked item by item, and each item
 * must be an int from 0 to 255.
 */
#include "python/pickle.hpp"

namespace orbo::python::pickle {
namespace {

std::unexpected<Raised> not_bytes() {
    return raise(PyExc_TypeError, "cloudpickle.dumps returned something other than a sequence of bytes");
}

// PyBytes_AsStringAndSize copies by size, so embedded zero bytes are kept.
PyResult<std::vector<std::uint8_t>> to_byte_values(PyObject* result) {
    if (PyBytes_Check(result)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(result, &data, &size) != 0) return raised();
        return std::vector<std::uint8_t>(data, data + size);
    }
    // A str is a sequence too, but of characters, not byte values.
    if (PyUnicode_Check(result) || !PySequence_Check(result)) return not_bytes();
    const Py_ssize_t size = PySequence_Size(result);
    if (size < 0) return raised();
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(result, i));
        if (!item) return raised();
        if (!PyLong_Check(item.get())) return not_bytes();
        const long value = PyLong_AsLong(item.get());
        if (value == -1 && PyErr_Occurred() != nullptr) return raised();
        // For example, a list [1, 256] fails on 256 with OverflowError. A bool passes
        // PyLong_Check, so True is stored as 1.
        if (value < 0 || value > 255) return raise(PyExc_OverflowError, "byte value out of range 0..255");
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

}  // namespace

PyResult<std::vector<std::uint8_t>> dumps(PyObject* object) {
    Ref module = Ref::steal(PyImport_ImportModule("cloudpickle"));
    if (!module) return raised();
    Ref function = Ref::steal(PyObject_GetAttrString(module.get(), "dumps"));
    if (!function) return raised();
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(function.get(), object, nullptr));
    if (!result) return raised();
    return to_byte_values(result.get());
}

}  // namespace orbo::python::pickle
