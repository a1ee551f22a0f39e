#pragma once
// The process-wide pool on which the SDK runs its submissions, each as one
// blocking operation on a thread of its own.

#include <cstddef>
#include <functional>

#include "util/error.hpp"

namespace orbo::sdk {

// Threads of the pool: ORBO_WORKER_THREADS when it holds a positive number,
// otherwise the processors this process may run on.
std::size_t worker_thread_count();

// Runs `task` on the pool, created on the first call. At most
// worker_thread_count() tasks run at once; the others wait their turn in
// submission order. A task must own everything it touches and give up
// promptly once sdk::internal::process_exit_token() is cancelled. Fails only
// when no thread could be started; the task is then dropped unrun.
util::Status run_on_worker_pool(std::function<void()> task);

}  // namespace orbo::sdk
