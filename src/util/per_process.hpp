#pragma once
// The process-wide objects that threads share (a worker pool, the channels,
// the exit guard): made on first use and never destroyed, since detached
// threads may still use one while the process exits.
//
// A child made by fork() has none of the parent's threads, and a lock one of
// them held at the fork stays held for ever: the child gets an object of its
// own on its next use, and the parent's is left as it is.

#include <pthread.h>

#include <mutex>

namespace orbo::util {

// The process's one T. `first_use` (a function taking nothing) runs once,
// before the first T is made; a forked child does not run it again.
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

}  // namespace orbo::util
