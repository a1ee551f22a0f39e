#pragma once
// The gRPC library as this process uses it: set up once, before the first
// channel, with its fork support on (what a forked child may do with it is
// controlplane/fork_handling.hpp's).

#include "util/error.hpp"

namespace orbo::controlplane {

// Sets the library up once per process (thread-safe), before anything else
// in the process starts it: both switches are read when it starts. Fails,
// before touching the library, where this process may not use it
// (check_library_use(): a child forked while control-plane work was in
// flight, a process whose children go to another PID namespace).
//
// Set-up: settle_library_switches() unless done before; the library's fork
// support is on, unless GRPC_ENABLE_FORK_SUPPORT says otherwise (the
// environment is left alone).
util::Status start_library();

// Once per process: the library's diagnostics go to the debug log, and its
// experimental poller (which keeps a child on its parent's poller) is off,
// unless GRPC_EXPERIMENTS names it. A library whose own default leaves the
// poller off (built with NDEBUG, like the wheel's) is left to read the
// user's GRPC_EXPERIMENTS itself, and the environment is only read. One
// whose default runs it (Debian's shared library, which the C++ build
// links) can be switched only through that variable: it is set for the
// library's one read of it and restored at once. Such a write races with
// any thread that reads the environment (getenv, tzset, setlocale), so call
// this before any may run: the module does so on the importing thread,
// before orbo or the library has started a thread.
void settle_library_switches();

}  // namespace orbo::controlplane
