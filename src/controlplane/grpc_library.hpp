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
// In a child that has a state of its own, the sockets of the parent's
// connections are closed, and their numbers stay taken by descriptors that
// go nowhere: the parent's connection objects live on in the child, and
// still write to those numbers when their timers fire.

#include <chrono>
#include <optional>

#include "util/cancel.hpp"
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
// in a process whose children go to another PID namespace than its own
// (after unshare(CLONE_NEWPID)), which the kernel refuses new threads:
//   "This process put its children in a PID namespace of their own
//    (unshare(CLONE_NEWPID)): it can start no thread, and control-plane
//    connections need them"
//   caused by "call unshare(CLONE_NEWPID) in a child process, and submit
//   from any process but that one"
// and in a child such a process forked after the library started, which
// shares its parent's state as it is (a fork there never waits for the
// library's threads, which could not come back):
//   "This process was forked by one that had put its children in a PID
//    namespace of their own (unshare(CLONE_NEWPID)) after making
//    control-plane calls: it cannot use the connection state it inherited"
//   caused by "call unshare(CLONE_NEWPID) in a process that has made no
//   control-plane call"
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

// Work in flight that a forked child must not inherit half done: an SDK run,
// from its first step to its last, and the work a run leaves to end on its
// own (uploads that go on after it returned). A child forked meanwhile
// refuses the library, whatever the library's threads were doing at the
// fork, and the parent's library is left as it is. Work that is only winding
// down, once every run in flight was cancelled by its caller, is waited for
// instead, up to k_winding_down_limit, and the child is made without it: a
// program that gave up on a submission can fork at once. Made while a fork
// is being made, a run waits for the fork to end.
class WorkInFlight {
public:
    // How long a fork waits for work that is winding down, and how long
    // after the last of it ended, while the library finishes its calls.
    static constexpr std::chrono::seconds k_winding_down_limit{2};
    static constexpr std::chrono::milliseconds k_library_settles{100};

    // A run, which its caller gives up on by cancelling `caller`.
    explicit WorkInFlight(const util::CancelToken& caller);

    // Work that a run leaves to end on its own; made only while that run is
    // in flight.
    struct LeftByRun {};
    explicit WorkInFlight(LeftByRun);

    ~WorkInFlight();
    WorkInFlight(const WorkInFlight&) = delete;
    WorkInFlight& operator=(const WorkInFlight&) = delete;

private:
    std::optional<util::CancelToken> m_caller;  // none for work left by a run
};

}  // namespace orbo::controlplane
