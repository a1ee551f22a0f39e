#include "sdk/worker_pool.hpp"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "sdk/internal/task_queue.hpp"
#include "util/processors.hpp"

namespace orbo::sdk {

std::size_t worker_thread_count() {
    return util::positive_count_from_env("ORBO_WORKER_THREADS", util::usable_processors());
}

util::Status run_on_worker_pool(std::function<void()> task) {
    // Created on first use, never at import, and never destroyed: detached
    // threads may still hold it while the process exits, which closes it so
    // that its idle threads end at once.
    static auto* pool =
        new std::shared_ptr<internal::BoundedTaskQueue>(internal::BoundedTaskQueue::create(worker_thread_count()));
    return (*pool)->submit(std::move(task));
}

}  // namespace orbo::sdk
