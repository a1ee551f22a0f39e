#include "python/bridge.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "sdk/internal/task_queue.hpp"
#include "sdk/worker_pool.hpp"
#include "util/log.hpp"
#include "util/per_process.hpp"

namespace orbo::python::bridge {
namespace {

// The records of a run that failed go where the SDK client's do.
constexpr const char* k_target = "orbo_sdk::client";

// Workers take the interpreter lock only inside this gate. The interpreter's
// exit closes it (from an atexit callback, which runs before the interpreter
// starts to finalize); afterwards no worker calls into Python, since taking
// the lock from a foreign thread during finalization would end that thread
// under the C++ code that called it.
struct Gate {
    std::shared_mutex mutex;
    bool closed = false;
};

// A worker that delivers a finished run holds the gate while it waits for the
// interpreter lock, which a thread that forks holds: a child would inherit a
// gate held by a thread it does not have, and its exit would wait for it for
// ever. A child therefore starts with a gate of its own. Never destroyed:
// workers may look at it until the process ends.
Gate& gate() { return util::per_process<Gate>(); }

PyObject* close_gate(PyObject*, PyObject*) {
    // Without the interpreter lock while waiting: a worker inside the gate may
    // need the lock to leave it.
    PyThreadState* state = PyEval_SaveThread();
    {
        std::unique_lock lock(gate().mutex);
        gate().closed = true;
    }
    PyEval_RestoreThread(state);
    Py_RETURN_NONE;
}

PyMethodDef k_close_gate = {"_orbo_close_worker_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

// Registers close_gate with atexit once per process (under the interpreter lock).
PyResult<void> ensure_exit_hook() {
    static bool registered = false;
    if (registered) return {};
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return raised();
    Ref hook = Ref::steal(PyCFunction_NewEx(&k_close_gate, nullptr, nullptr));
    if (!hook) return raised();
    Ref result = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!result) return raised();
    registered = true;
    return {};
}

namespace {

// Runs `body` with the interpreter lock; false, without running it, once the
// interpreter is exiting.
template <class F>
bool with_interpreter(F&& body) {
    std::shared_lock lock(gate().mutex);
    if (gate().closed) return false;
    PyGILState_STATE state = PyGILState_Ensure();
    body();
    PyGILState_Release(state);
    return true;
}

bool call_truth(PyObject* object, const char* method) {
    Ref result = Ref::steal(PyObject_CallMethod(object, method, nullptr));
    if (!result) return false;
    return PyObject_IsTrue(result.get()) == 1;
}

// On the loop's thread: (future, None) resolves it, (future, text) fails it
// with RuntimeError(text). A future already done (cancelled) is left alone.
PyObject* complete(PyObject*, PyObject* args) {
    return guard([&]() -> PyObject* {
        PyObject* future = nullptr;
        PyObject* text = nullptr;
        if (!PyArg_UnpackTuple(args, "complete", 2, 2, &future, &text)) return nullptr;
        Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
        if (!done) return nullptr;
        if (PyObject_IsTrue(done.get()) == 1) Py_RETURN_NONE;
        Ref result;
        if (text == Py_None) {
            result = Ref::steal(PyObject_CallMethod(future, "set_result", "O", Py_None));
        } else {
            Ref error = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, text, nullptr));
            if (!error) return nullptr;
            result = Ref::steal(PyObject_CallMethod(future, "set_exception", "O", error.get()));
        }
        return result.release();
    });
}

PyMethodDef k_complete = {"_orbo_complete", complete, METH_VARARGS, nullptr};

constexpr const char* k_token_capsule = "orbo.cancel_token";

void free_token(PyObject* capsule) {
    delete static_cast<util::CancelToken*>(PyCapsule_GetPointer(capsule, k_token_capsule));
}

// The future's done callback: a cancelled future cancels the operation.
PyObject* on_done(PyObject* capsule, PyObject* future) {
    return guard([&]() -> PyObject* {
        auto* token = static_cast<util::CancelToken*>(PyCapsule_GetPointer(capsule, k_token_capsule));
        if (token == nullptr) return nullptr;
        if (call_truth(future, "cancelled")) token->cancel();
        if (PyErr_Occurred() != nullptr) return nullptr;
        Py_RETURN_NONE;
    });
}

PyMethodDef k_on_done = {"_orbo_cancel_on_done", on_done, METH_O, nullptr};

// The loop and the future an operation reports to: strong references, which
// only the worker releases (with the interpreter lock) or leaks at exit.
struct Pending {
    PyObject* loop;
    PyObject* future;
};

void deliver(Pending pending, const util::Status& outcome) {
    // The report is built before the lock is taken.
    std::string report = outcome ? std::string() : outcome.error().report();
    if (!outcome) util::log::debug_failure(k_target, outcome.error());
    with_interpreter([&] {
        Ref loop = Ref::steal(pending.loop);
        Ref future = Ref::steal(pending.future);
        Ref function = Ref::steal(PyCFunction_NewEx(&k_complete, nullptr, nullptr));
        Ref text = outcome ? Ref::borrow(Py_None) : from_text(report);
        if (function && text) {
            Ref scheduled = Ref::steal(PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OOO", function.get(),
                                                           future.get(), text.get()));
            if (scheduled) return;
        }
        // A closed loop refuses with RuntimeError: nobody can await the
        // future any more. Anything else has nowhere to go either.
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            PyErr_Clear();
        } else {
            PyErr_WriteUnraisable(loop.get());
        }
    });
}

}  // namespace

PyResult<Ref> spawn(Operation operation) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return raised();
    // The host's own RuntimeError when no loop runs in this thread.
    Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return raised();
    if (!ensure_exit_hook()) return raised();
    {
        // Its outcome could never reach the future, which would then wait forever.
        std::shared_lock lock(gate().mutex);
        if (gate().closed) return raise(PyExc_RuntimeError, "the interpreter is shutting down: no new run can start");
    }
    Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return raised();

    // The operation also gives up when the process exits.
    util::CancelToken cancel([] { return sdk::internal::process_exit_token().cancelled(); });
    auto token = std::make_unique<util::CancelToken>(cancel);
    Ref capsule = Ref::steal(PyCapsule_New(token.get(), k_token_capsule, free_token));
    if (!capsule) return raised();
    (void)token.release();  // the capsule owns it now
    Ref callback = Ref::steal(PyCFunction_NewEx(&k_on_done, capsule.get(), nullptr));
    if (!callback) return raised();
    Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
    if (!added) return raised();

    Pending pending{loop.clone().release(), future.clone().release()};
    auto task = [operation = std::move(operation), cancel, pending]() mutable {
        // The future completes whatever happens: a stray exception becomes
        // its failure instead of ending the task unseen.
        util::Status outcome = [&]() -> util::Status {
            try {
                return operation(cancel);
            } catch (const std::exception& error) {
                return util::fail(std::string("internal fault: ") + error.what());
            } catch (...) {
                return util::fail("internal fault: unknown exception");
            }
        }();
        operation = nullptr;
        deliver(pending, outcome);
    };
    if (auto started = sdk::run_on_worker_pool(std::move(task)); !started) {
        // The task was dropped unrun: its references are still ours to release.
        Py_DECREF(pending.loop);
        Py_DECREF(pending.future);
        util::log::debug_failure(k_target, started.error());
        return raise(PyExc_RuntimeError, started.error().message());
    }
    return future;
}

}  // namespace orbo::python::bridge
