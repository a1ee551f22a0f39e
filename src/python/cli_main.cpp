// `orbo.main()`. The command runs on the calling thread, which keeps the
// interpreter lock for the whole command: nothing of the command calls back
// into Python, and the only Python it touches is the signal check below.

#include "python/cli_main.hpp"

#include <memory>
#include <thread>
#include <utility>

#include "cli/command_context.hpp"
#include "cli/run.hpp"
#include "util/console.hpp"
#include "util/log.hpp"

namespace orbo::python {
namespace {

// Ctrl-C while a command waits. The interpreter's own SIGINT handler only
// notes the signal; its Python-level handler (which raises KeyboardInterrupt)
// runs when someone calls PyErr_CheckSignals on the main thread. The command's
// cancel token does that every time a waiter polls it, keeps the exception the
// handler raised, and reports cancellation so the wait ends. The exception is
// set again once the command has returned.
class Interruption {
public:
    Interruption() : m_thread(std::this_thread::get_id()) {}
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // Polled through the cancel token from any thread. Only the thread that
    // runs the command holds the interpreter lock, so every other thread
    // answers "not interrupted" without touching the interpreter.
    bool check() {
        if (std::this_thread::get_id() != m_thread || m_finished) return false;
        if (m_type != nullptr) return true;
        if (PyErr_CheckSignals() == 0) return false;
        PyErr_Fetch(&m_type, &m_value, &m_traceback);
        if (m_type == nullptr) {
            // A handler that failed without an exception; treat it as Ctrl-C.
            Py_INCREF(PyExc_KeyboardInterrupt);
            m_type = PyExc_KeyboardInterrupt;
        }
        return true;
    }

    // Stops the polling; from here on the token reports only what was
    // already recorded. Calling thread, lock held.
    void finish() { m_finished = true; }

    [[nodiscard]] bool raised() const { return m_type != nullptr; }

    // Sets the kept exception as the current one. Calling thread, lock held.
    void restore() {
        PyErr_Restore(std::exchange(m_type, nullptr), std::exchange(m_value, nullptr),
                      std::exchange(m_traceback, nullptr));
    }

    // Drops an exception that was not restored (a fault ended the call).
    // Calling thread, lock held.
    void discard() {
        Py_XDECREF(std::exchange(m_type, nullptr));
        Py_XDECREF(std::exchange(m_value, nullptr));
        Py_XDECREF(std::exchange(m_traceback, nullptr));
    }

private:
    const std::thread::id m_thread;
    bool m_finished = false;
    PyObject* m_type = nullptr;
    PyObject* m_value = nullptr;
    PyObject* m_traceback = nullptr;
};

// Ends the polling and releases what the command left, whichever way the
// call ends, while the calling thread still holds the lock. The token's copies
// may outlive the call on other threads; they then only see `finished`.
class InterruptionScope {
public:
    explicit InterruptionScope(std::shared_ptr<Interruption> interruption) : m_interruption(std::move(interruption)) {}
    InterruptionScope(const InterruptionScope&) = delete;
    InterruptionScope& operator=(const InterruptionScope&) = delete;
    ~InterruptionScope() {
        m_interruption->finish();
        m_interruption->discard();
    }

private:
    std::shared_ptr<Interruption> m_interruption;
};

// The parser (and the set-up's give-up) write straight to the file
// descriptors and then end the process without the interpreter's shutdown,
// so whatever Python still buffers must go out first.
void flush_python_streams() {
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        if (stream == nullptr || stream == Py_None) continue;
        Ref result = Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
        if (!result) PyErr_Clear();
    }
}

void log_failure(const util::Error& error) {
    constexpr std::string_view k_target = "orbo";
    if (util::log::enabled(util::log::Level::Error, k_target)) {
        // A log record is one line, the trace's frames included.
        util::log::write(util::log::Level::Error, k_target, "Error!! " + error.backtrace_line());
    }
    util::log::debug_failure(k_target, error);
}

PyObject* raise_runtime_error(const std::string& message) {
    Ref text = from_text(message);
    if (!text) return nullptr;
    PyErr_SetObject(PyExc_RuntimeError, text.get());
    return nullptr;
}

PyResult<std::vector<std::string>> read_sys_argv() {
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    if (!sys) return raised();
    Ref argv = Ref::steal(PyObject_GetAttrString(sys.get(), "argv"));
    if (!argv) return raised();
    return argument_list(argv.get());
}

PyObject* cli_main(PyObject*, PyObject*) {
    return guard([]() -> PyObject* {
        auto args = read_sys_argv();
        if (!args) return nullptr;

        auto interruption = std::make_shared<Interruption>();
        InterruptionScope scope(interruption);
        const cli::CommandContext context{
            util::Console::standard_output(),
            util::CancelToken([interruption] { return interruption->check(); }),
            flush_python_streams,
            util::Console::standard_error(),
        };

        util::Status outcome = cli::run(std::move(*args), context, flush_python_streams);

        interruption->finish();
        if (interruption->raised()) {
            // Ctrl-C outranks whatever the abandoned command returned: the
            // user asked for the interruption and gets it as Python's own.
            interruption->restore();
            return nullptr;
        }
        if (context.cancel.cancelled()) {
            // A prompt saw Ctrl-C as a key press (the terminal was raw, so no
            // signal came) and cancelled the token itself.
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            return nullptr;
        }
        if (!outcome) {
            const std::string message = outcome.error().message();
            log_failure(outcome.error());
            return raise_runtime_error(message);
        }
        Py_INCREF(Py_None);
        return Py_None;
    });
}

PyMethodDef g_main_definition = {
    "main",
    as_cfunction(&cli_main),
    METH_NOARGS,
    "main()\n--\n\nInvokes the orbo-cli main.",
};

}  // namespace

PyResult<std::vector<std::string>> argument_list(PyObject* argv) {
    if (!may_hold_texts(argv)) {
        return wrong_argument_type("sys.argv", argv, "a sequence of str");
    }
    std::vector<std::string> out;
    // The length only sizes the list: a sequence that cannot tell it is still
    // read to its end.
    const Py_ssize_t hint = PySequence_Size(argv);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        out.reserve(static_cast<std::size_t>(hint));
    }
    Ref iterator = Ref::steal(PyObject_GetIter(argv));
    if (!iterator) return raised();
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyUnicode_Check(item.get())) return wrong_argument_type("sys.argv", item.get(), "a sequence of str");
        auto text = to_text(item.get(), "sys.argv");
        if (!text) return raised();
        out.push_back(std::move(*text));
    }
    if (PyErr_Occurred() != nullptr) return raised();
    return out;
}

PyResult<Ref> main_function(PyObject* module) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return raised();
    Ref function = Ref::steal(PyCFunction_NewEx(&g_main_definition, module, name.get()));
    if (!function) return raised();
    return function;
}

}  // namespace orbo::python
