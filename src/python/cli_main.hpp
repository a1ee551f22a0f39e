#pragma once
// The module function `main`: runs one `orbo` command with the process
// arguments that the interpreter holds in sys.argv.

#include <string>
#include <vector>

#include "python/py.hpp"

namespace orbo::python {

// The function object `main` bound to `module`. It takes no arguments,
// returns None when the command succeeds, and raises RuntimeError with the
// error's outermost message when it fails (after the "Error!! <trace>" record
// at error level under the target "orbo"). A Ctrl-C that stops the command
// comes back as the KeyboardInterrupt that the interpreter's signal handler
// raised. Help, version and usage errors end the process.
PyResult<Ref> main_function(PyObject* module);

// sys.argv as the command line's argument list: any sequence but a str (a
// str is never taken as a list of one-letter arguments) whose items are all
// str. TypeError otherwise; a str that is not valid Unicode raises the
// interpreter's encoding error.
PyResult<std::vector<std::string>> argument_list(PyObject* argv);

}  // namespace orbo::python
