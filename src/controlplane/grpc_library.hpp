#pragma once
// The gRPC library as this process uses it: set up once, before the first
// channel, and kept whole across fork().
//
// A child made by fork() inherits the library's state: its pollers, its
// connections, its locks. The library gives a child a state of its own only
// when no other thread is inside it at the fork; otherwise parent and child
// would share pollers and connections, and the child's calls would take the
// parent's events, hang or crash the parent. A child forked while control-plane
// work was in flight therefore never touches the library: it refuses at once.

#include "util/error.hpp"

namespace orbo::controlplane {

// Sets the library up once per process (thread-safe), before anything else
// in the process starts it: both switches are read when it starts. Fails,
// before touching
// the library, in a child that was forked while control-plane work was in
// flight in its parent:
//   "This process was forked while control-plane calls were in flight: it
//    cannot use the connection state it inherited"
//   caused by "fork before submitting, or start child processes with
//   multiprocessing's \"spawn\" or \"forkserver\" method"
//
// Set-up: the library's diagnostics go to the debug log; its fork support is
// on, unless GRPC_ENABLE_FORK_SUPPORT says otherwise; its experimental poller
// (which keeps a child on its parent's poller) is off, unless GRPC_EXPERIMENTS
// names it. Neither switch is left in the environment of the processes this
// one starts.
util::Status start_library();

// Control-plane work in flight (an SDK run, from its first step to its last),
// for as long as the object lives: a child forked meanwhile refuses the
// library, whatever the library's threads were doing at the fork, and the
// parent's library is left as it is. Made while a fork is being made, it
// waits for the fork to end.
class WorkInFlight {
public:
    WorkInFlight();
    ~WorkInFlight();
    WorkInFlight(const WorkInFlight&) = delete;
    WorkInFlight& operator=(const WorkInFlight&) = delete;
};

}  // namespace orbo::controlplane
