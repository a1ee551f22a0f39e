#pragma once
// What a process made by fork() may do with the control-plane state it
// inherited, and what a fork waits for so that it may do as much as possible.
//
// A child has one thread, the one that forked, and a copy of everything else:
// the gRPC library's pollers, connections and locks, OpenSSL's locks, the
// work of threads that do not exist in it. The rule:
//
// 1. A child may use the library only if the library prepared the fork:
//    its handlers stop its threads before and give the child a state of its
//    own after (its parent's connections closed, their numbers kept taken).
//    The library prepares only when no other thread is inside it.
// 2. So a fork waits for what would keep the library busy but is ending
//    anyway: runs that their callers gave up on and the uploads they left,
//    up to a bound, then a moment more while the library ends their calls on
//    its own threads. A run still awaited is not waited for: the child is
//    made at once, and refuses the library (as do its own children), which
//    the parent goes on using untouched.
// 3. No run starts while a fork is being made, and no thread of orbo's is
//    inside OpenSSL: registering with it, leaving it, or making, using or
//    ending a TLS connection through libcurl. OpenSSL takes locks of the
//    whole process then (one when a thread first uses it and when it
//    leaves, one when it makes or frees a certificate or a connection's
//    objects), which the child's exit takes again, in OpenSSL's clean-up:
//    held at the fork, they would hold the child's exit for ever.
// 4. A process whose children go to another PID namespace (after
//    unshare(CLONE_NEWPID)) can start no thread. If it made control-plane
//    calls of its own, its library is in use and cannot be prepared: it and
//    the children it forks refuse the library. If it made none (its state is
//    a fork's, inherited), the library is prepared for its first fork and
//    stays prepared for its later ones: its threads could not come back in
//    it, but start again in each child, which can start threads.

#include <chrono>
#include <optional>

#include "util/cancel.hpp"
#include "util/error.hpp"

namespace orbo::controlplane {

// Registers the fork handlers, once per process (thread-safe).
void watch_forks();

// Whether this process may use the library, asked before it is started or
// used. Fails in a child that was forked while control-plane work was in
// flight in its parent:
//   "This process was forked while control-plane calls were in flight: it
//    cannot use the connection state it inherited"
//   caused by "fork before submitting, or start child processes with
//   multiprocessing's \"spawn\" or \"forkserver\" method"
// in a process whose children go to another PID namespace than its own:
//   namespace_refusal()
// and in a child such a process forked after making control-plane calls,
// which shares its parent's state as it is:
//   "This process was forked by one that had put its children in a PID
//    namespace of their own (unshare(CLONE_NEWPID)) after making
//    control-plane calls: it cannot use the connection state it inherited"
//   caused by "call unshare(CLONE_NEWPID) in a process that has made no
//   control-plane call"
util::Status check_library_use();

// The library has started, and this process is about to make calls of its
// own: from now on its forks handle the library's state.
void note_library_calls();

// Why a process whose children go to another PID namespace cannot make
// calls, when that is so:
//   "This process put its children in a PID namespace of their own
//    (unshare(CLONE_NEWPID)): it can start no thread, and control-plane
//    connections need them"
//   caused by "call unshare(CLONE_NEWPID) in a child process, and submit
//   from any process but that one"
// For code that meets a thread that cannot start before reaching the library.
util::Status namespace_refusal();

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
    // after the last piece of work that was given up ended, while the
    // library finishes the calls it cut short.
    static constexpr std::chrono::seconds k_winding_down_limit{2};
    static constexpr std::chrono::milliseconds k_library_settles{100};

    // A run, which its caller gives up on by cancelling `caller`.
    explicit WorkInFlight(const util::CancelToken& caller);

    // Work that a run leaves to end on its own, made only while that run is
    // in flight; it was given up on when `work` was cancelled.
    struct LeftByRun {};
    WorkInFlight(LeftByRun, const util::CancelToken& work);

    ~WorkInFlight();
    WorkInFlight(const WorkInFlight&) = delete;
    WorkInFlight& operator=(const WorkInFlight&) = delete;

private:
    enum class Kind { Run, LeftByRun };
    Kind m_kind;
    util::CancelToken m_token;
};

// Held by a thread of orbo's while it is inside OpenSSL (see rule 3 above):
// no fork is made meanwhile. Any number of threads may hold it at once; a
// fork waits until none does, and a thread that asks while a fork waits
// waits for the fork. A thread that holds it already may ask again.
class ForksHeldOff {
public:
    ForksHeldOff();
    ~ForksHeldOff();
    ForksHeldOff(const ForksHeldOff&) = delete;
    ForksHeldOff& operator=(const ForksHeldOff&) = delete;
};

// Lets forks in for its scope, where this thread holds them off: around a
// wait that may be long (for a socket, say), outside OpenSSL.
class ForksLetIn {
public:
    ForksLetIn();
    ~ForksLetIn();
    ForksLetIn(const ForksLetIn&) = delete;
    ForksLetIn& operator=(const ForksLetIn&) = delete;

private:
    int m_held;  // how many holds of this thread it lifted
};

}  // namespace orbo::controlplane
