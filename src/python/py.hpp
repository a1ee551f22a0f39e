#pragma once
// The thin layer over the Python C API (stable ABI, 3.8 limited API): owned
// references, interpreter-lock guards, argument parsing and conversion, and
// the one guard that keeps C++ exceptions from crossing into Python.
// This folder is the only place that includes Python.h.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orbo::python {

// An owned (strong) reference; null when empty. Move-only.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* object) { return Ref(object); }
    static Ref borrow(PyObject* object) {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(Ref&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            // Released only once this holds the new object: the release may
            // run Python code that reads this reference.
            PyObject* old = std::exchange(m_object, std::exchange(other.m_object, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(m_object); }

    [[nodiscard]] PyObject* get() const { return m_object; }
    [[nodiscard]] PyObject* release() { return std::exchange(m_object, nullptr); }
    [[nodiscard]] Ref clone() const { return borrow(m_object); }
    explicit operator bool() const { return m_object != nullptr; }

private:
    explicit Ref(PyObject* object) : m_object(object) {}
    PyObject* m_object = nullptr;
};

// Marks that a Python exception is set and the caller must return null.
struct Raised {};
template <class T>
using PyResult = std::expected<T, Raised>;
inline std::unexpected<Raised> raised() { return std::unexpected<Raised>(Raised{}); }

// Sets `type` with `message` and returns the marker.
std::unexpected<Raised> raise(PyObject* type, const std::string& message);

// The exception class for broken internal invariants (a fault inside the
// module), created on first use.
PyObject* internal_fault_type();

// Releases the interpreter lock for the guard's lifetime (long C++ work).
class AllowThreads {
public:
    AllowThreads() : m_state(PyEval_SaveThread()) {}
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;
    ~AllowThreads() { PyEval_RestoreThread(m_state); }

private:
    PyThreadState* m_state;
};

// Holds the interpreter lock for the guard's lifetime, from any thread.
class WithGil {
public:
    WithGil() : m_state(PyGILState_Ensure()) {}
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;
    ~WithGil() { PyGILState_Release(m_state); }

private:
    PyGILState_STATE m_state;
};

// Runs `body` and turns any escaping C++ exception into the internal-fault
// exception. Every entry point from Python goes through it.
template <class F>
auto guard(F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& error) {
        raise(internal_fault_type(), std::string("internal fault: ") + error.what());
    } catch (...) {
        raise(internal_fault_type(), "internal fault: unknown exception");
    }
    if constexpr (std::is_integral_v<decltype(body())>) {
        return -1;
    } else {
        return nullptr;
    }
}

// --- conversions -----------------------------------------------------------

// `object` as UTF-8 text. Only str (and subclasses) is accepted; anything else
// raises TypeError naming `argument`. A str holding a lone surrogate raises the
// host's UnicodeEncodeError.
PyResult<std::string> to_text(PyObject* object, const char* argument);

// A list or tuple (or other sequence) of str as texts. A str and a bytes-like
// object (bytes, bytearray, memoryview) are sequences of characters or
// numbers, not of str: they are refused whole, named by their own type.
PyResult<std::vector<std::string>> to_text_list(PyObject* object, const char* argument);

// Whether `object` is a sequence that may hold str (see to_text_list).
bool may_hold_texts(PyObject* object);

// A new str from UTF-8 bytes; invalid sequences become U+FFFD.
Ref from_text(std::string_view utf8);

// --- argument parsing --------------------------------------------------------

// Matches (args, kwargs) against parameter `names`, every one of which may be
// given by position or by keyword. Parameters at index >= `required` are
// optional and stay null when not given. Raises TypeError on a missing,
// duplicate, unexpected or surplus argument. `function` names the callable in
// the messages.
PyResult<std::vector<PyObject*>> parse_arguments(const char* function, PyObject* args, PyObject* kwargs,
                                                 std::initializer_list<const char*> names, std::size_t required);

// TypeError text for an argument of the wrong type.
std::unexpected<Raised> wrong_argument_type(const char* argument, PyObject* given, const char* expected);

// --- type objects ------------------------------------------------------------

// Refuses construction from Python (tp_new of every class).
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Property deletion is refused with AttributeError "can't delete attribute".
int refuse_deletion();

// A C function of any of the host's calling conventions as the PyCFunction
// that method tables hold (the flags tell the host the real signature).
template <class F>
PyCFunction as_cfunction(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// A C function as the untyped pointer of a type slot.
template <class F>
void* as_slot(F* function) {
    return reinterpret_cast<void*>(function);
}

// Creates the class described by `spec` on first need and keeps it for the
// life of the process in `cache`; later calls return the same object. A
// failed creation leaves `cache` empty so that a new import may try again.
// The module's classes are named "builtins.<name>" in their spec: that is
// the module they report, as they declare none of their own.
PyResult<PyTypeObject*> class_once(PyTypeObject*& cache, PyType_Spec& spec);

// Whether `object` is an instance of `type` (the module's classes cannot be
// subclassed, so this is an exact match in practice).
inline bool is_instance(PyObject* object, PyTypeObject* type) { return PyObject_TypeCheck(object, type) != 0; }

// The instance layout of a class whose whole state is one C++ value.
template <class T>
struct Boxed {
    PyObject_HEAD
    T value;
};

// The C++ value inside an instance of a class laid out as Boxed<T>.
template <class T>
T& unbox(PyObject* object) {
    return reinterpret_cast<Boxed<T>*>(object)->value;
}

// A new instance of `type` holding `value`. Instances are made only here,
// never through the class's own (refusing) constructor.
template <class T>
PyResult<Ref> box(PyTypeObject* type, T value) {
    static_assert(std::is_nothrow_move_constructible_v<T>);
    PyObject* object = PyType_GenericAlloc(type, 0);
    if (object == nullptr) return raised();
    new (&reinterpret_cast<Boxed<T>*>(object)->value) T(std::move(value));
    return Ref::steal(object);
}

// tp_dealloc of a class laid out as Boxed<T>.
template <class T>
void dealloc_boxed(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    unbox<T>(object).~T();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(object);
    // Instances of heap classes hold a reference to their class.
    Py_DECREF(type);
}

}  // namespace orbo::python
