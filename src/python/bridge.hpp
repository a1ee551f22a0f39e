#pragma once
// The asyncio bridge: runs a blocking operation on the SDK's worker pool and
// completes an asyncio future on the caller's event loop with its outcome.

#include <functional>

#include "python/py.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace orbo::python::bridge {

// A blocking operation; it polls `cancel` in every wait and gives up once it
// fires. It runs on a worker thread without the interpreter lock, so it must
// own everything it touches and touch nothing of Python.
using Operation = std::function<util::Status(const util::CancelToken& cancel)>;

// Creates a future on the event loop running in the calling thread, starts
// `operation` at once on the worker pool and returns the future. The future
// resolves to None on success and raises RuntimeError with the error's full
// report on failure; cancelling it cancels the operation, whose outcome is
// then dropped. The operation (and what it owns) is released before its
// outcome reaches the loop. Without a running loop, raises the host's
// RuntimeError and starts nothing.
//
// Once the interpreter begins to exit, finished operations no longer touch
// Python: their outcome and their references to the loop and the future are
// dropped unseen. A closed loop drops the outcome too.
PyResult<Ref> spawn(Operation operation);

// Makes the interpreter's exit close the gate described above, once per
// process. The module calls it when it is imported: exit handlers run in the
// reverse order of their registration, so every handler registered after the
// import (one that awaits a run, say) still sees its runs complete. spawn()
// calls it too; a run started once the gate is closed is refused with
// RuntimeError.
PyResult<void> ensure_exit_hook();

}  // namespace orbo::python::bridge
