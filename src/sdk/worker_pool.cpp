#include "sdk/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "sdk/internal/task_queue.hpp"
#include "util/processors.hpp"

namespace orbo::sdk {

std::size_t worker_thread_count() {
    return util::positive_count_from_env("ORBO_WORKER_THREADS", util::usable_processors());
}

namespace {

struct Pool {
    std::mutex mutex;
    std::shared_ptr<internal::BoundedTaskQueue> queue;
};

// Never destroyed: detached threads may still hold the queue while the
// process exits, which closes it so that its idle threads end at once.
Pool* g_pool = nullptr;

Pool& pool() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_pool = new Pool;
        // A forked child has none of the parent's threads (and a lock one of
        // them held stays held): it starts a pool of its own on first use.
        ::pthread_atfork(nullptr, nullptr, [] { g_pool = new Pool; });
    });
    return *g_pool;
}

}  // namespace

util::Status run_on_worker_pool(std::function<void()> task) {
    Pool& current = pool();
    std::shared_ptr<internal::BoundedTaskQueue> queue;
    {
        // Created on first use, never at import.
        std::lock_guard lock(current.mutex);
        if (!current.queue) current.queue = internal::BoundedTaskQueue::create(worker_thread_count());
        queue = current.queue;
    }
    return queue->submit(std::move(task));
}

}  // namespace orbo::sdk
