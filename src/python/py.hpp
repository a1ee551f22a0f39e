#pragma once
// The thin layer over the Python C API (stable ABI, 3.8 limited API): owned
// references, interpreter-lock guards, argument parsing and conversion, and
// the one guard that keeps C++ exceptions from crossing into Python.
// This folder is the only place that includes Python.h.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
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
            Py_XDECREF(m_object);
            m_object = std::exchange(other.m_object, nullptr);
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

// Whether the interpreter is shutting down (then no Python call may be made
// from a foreign thread).
bool interpreter_finalizing();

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
    if constexpr (std::is_same_v<decltype(body()), int>) {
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

// A list or tuple (or other non-str sequence) of str as texts.
PyResult<std::vector<std::string>> to_text_list(PyObject* object, const char* argument);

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

}  // namespace orbo::python
