/*
 * Shared helpers for the module's classes: raising Python errors as PyResult values, converting
 * str and sequences of str to UTF-8 std::strings and back, matching positional and keyword
 * arguments to a fixed list of names, refusing construction and deletion, and creating each class
 * once. Every failing path leaves a Python exception set and reports it as raised(), nullptr or
 * -1.
 */
#include "python/py.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace orbo::python {
namespace {

// Used only for error messages, so any failure here is cleared and reported as "object" rather
// than replacing the error being built.
std::string type_name(PyObject* object) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    Ref bytes = Ref::steal(PyUnicode_AsUTF8String(name.get()));
    if (!bytes) {
        PyErr_Clear();
        return "object";
    }
    return PyBytes_AsString(bytes.get());
}

}  // namespace

std::unexpected<Raised> raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    return raised();
}

// Derived from BaseException, so an `except Exception` clause does not catch it. If creating it
// fails, SystemError is raised instead.
PyObject* internal_fault_type() {
    // Created once under the interpreter lock and kept for the process.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "orbo.InternalFault", "A broken internal invariant inside the orbo module.", PyExc_BaseException, nullptr);
    return type != nullptr ? type : PyExc_SystemError;
}

std::unexpected<Raised> wrong_argument_type(const char* argument, PyObject* given, const char* expected) {
    return raise(PyExc_TypeError,
                 fmt::format("argument '{}': expected {}, got '{}'", argument, expected, type_name(given)));
}

// PyUnicode_Check also accepts str subclasses, but bytes are rejected. A str with lone surrogates
// fails to encode and raises. The copy is by size, so embedded NULs are kept.
PyResult<std::string> to_text(PyObject* object, const char* argument) {
    if (!PyUnicode_Check(object)) return wrong_argument_type(argument, object, "str");
    Ref bytes = Ref::steal(PyUnicode_AsUTF8String(object));
    if (!bytes) return raised();
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return raised();
    return std::string(data, static_cast<std::size_t>(size));
}

// str, bytes, bytearray and memoryview are sequences, but of characters or ints. Excluding them
// stops "abc" from becoming ["a", "b", "c"].
bool may_hold_texts(PyObject* object) {
    return !PyUnicode_Check(object) && !PyBytes_Check(object) && !PyObject_TypeCheck(object, &PyByteArray_Type) &&
           !PyObject_TypeCheck(object, &PyMemoryView_Type) && PySequence_Check(object);
}

PyResult<std::vector<std::string>> to_text_list(PyObject* object, const char* argument) {
    if (!may_hold_texts(object)) {
        return wrong_argument_type(argument, object, "a sequence of str");
    }
    const Py_ssize_t length = PySequence_Size(object);
    if (length < 0) return raised();
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(object, i));
        if (!item) return raised();
        // Checked here so a non-str item gets the "a sequence of str" message rather than
        // to_text's plain "str".
        if (!PyUnicode_Check(item.get())) return wrong_argument_type(argument, item.get(), "a sequence of str");
        auto text = to_text(item.get(), argument);
        if (!text) return raised();
        out.push_back(std::move(*text));
    }
    return out;
}

// Invalid UTF-8 becomes U+FFFD instead of failing. A null Ref means the decoder itself failed,
// with the error set.
Ref from_text(std::string_view utf8) {
    return Ref::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

// Returns one borrowed pointer per name, with nullptr for an omitted optional argument. For
// example, get("A", default="x") fills out[0] by position and out[1] by keyword, while get("A",
// key="B") raises "multiple values".
PyResult<std::vector<PyObject*>> parse_arguments(const char* function, PyObject* args, PyObject* kwargs,
                                                 std::initializer_list<const char*> names, std::size_t required) {
    std::vector<PyObject*> out(names.size(), nullptr);
    const Py_ssize_t positional = args != nullptr ? PyTuple_Size(args) : 0;
    if (positional > static_cast<Py_ssize_t>(names.size())) {
        return raise(PyExc_TypeError, fmt::format("{}() takes {} positional arguments but {} were given", function,
                                                  names.size(), positional));
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
    }
    if (kwargs != nullptr) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            auto key_text = to_text(key, "keyword");
            if (!key_text) return raised();
            std::size_t index = 0;
            for (const char* name : names) {
                if (*key_text == name) break;
                ++index;
            }
            if (index == names.size()) {
                return raise(PyExc_TypeError,
                             fmt::format("{}() got an unexpected keyword argument '{}'", function, *key_text));
            }
            if (out[index] != nullptr) {
                return raise(PyExc_TypeError,
                             fmt::format("{}() got multiple values for argument '{}'", function, *key_text));
            }
            out[index] = value;
        }
    }
    std::size_t index = 0;
    for (const char* name : names) {
        if (index < required && out[index] == nullptr) {
            return raise(PyExc_TypeError,
                         fmt::format("{}() missing required argument '{}' (pos {})", function, name, index + 1));
        }
        ++index;
    }
    return out;
}

// The error from the name look-up, if any, is cleared so that the TypeError is the one raised.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
        std::string text = "object";
        if (name) {
            if (auto converted = to_text(name.get(), "name")) text = *converted;
        }
        PyErr_Clear();
        raise(PyExc_TypeError, fmt::format("No constructor defined for {}", text));
        return nullptr;
    });
}

// On failure the cache stays null, so the next call tries to build the class again.
PyResult<PyTypeObject*> class_once(PyTypeObject*& cache, PyType_Spec& spec) {
    if (cache == nullptr) {
        PyObject* type = PyType_FromSpec(&spec);
        if (type == nullptr) return raised();
        cache = reinterpret_cast<PyTypeObject*>(type);
    }
    return cache;
}

int refuse_deletion() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

}  // namespace orbo::python
