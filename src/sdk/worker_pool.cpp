#include "sdk/worker_pool.hpp"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "sdk/internal/task_queue.hpp"
#include "util/per_process.hpp"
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

}  // namespace

util::Status run_on_worker_pool(std::function<void()> task) {
    // Exit closes the queue, so that its idle threads end at once.
    Pool& current = util::per_process<Pool>();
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
