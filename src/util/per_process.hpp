#pragma once
// The process-wide objects that threads share (a worker pool, the channels,
// the exit guard): made on first use and never destroyed, since detached
// threads may still use one while the process exits.
//
// A child made by fork() has none of the parent's threads, and a lock one of
// them held at the fork stays held for ever: the child's fork handler makes
// the child an object of its own, before fork() returns there, and the
// parent's is left as it is. So a T's constructor must need nothing that
// another thread may hold at a fork.

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>

namespace orbo::util {

// The process's one T. `first_use` (a function taking nothing) runs once,
// before the first T is made; a forked child does not run it again, and gets
// its T in the fork's child handler, whether it uses it or not.
template <class T, auto first_use = nullptr>
T& per_process() {
    static T* instance = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        if constexpr (first_use != nullptr) first_use();
        instance = new T;
        ::pthread_atfork(nullptr, nullptr, [] { instance = new T; });
    });
    return *instance;
}

// Which process this is, for good: its pid and its fork generation, the
// number of fork() calls between the process that first asked and this one
// (counted in each child as it starts). A pid alone names another process in
// a child in a new PID namespace (PID 1 beside a parent that is PID 1 of its
// own), or in a descendant given the pid of one that died; such a process
// never has the generation too, being at least one fork further.
struct ProcessKey {
    pid_t pid = 0;
    std::uint64_t fork_generation = 0;
    friend bool operator==(const ProcessKey&, const ProcessKey&) = default;
};
ProcessKey this_process();

}  // namespace orbo::util
