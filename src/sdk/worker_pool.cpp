#include "sdk/worker_pool.hpp"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "controlplane/fork_handling.hpp"
#include "sdk/internal/task_queue.hpp"
#include "sdk/internal/uploads/libcurl.hpp"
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
        // Created on first use, never at import. Its threads make calls
        // (TLS through OpenSSL) and may hand roots to libcurl's.
        std::lock_guard lock(current.mutex);
        if (!current.queue) {
            current.queue = internal::BoundedTaskQueue::create(worker_thread_count(),
                                                               {.at_start = internal::uploads::enter_thread_tls_state,
                                                                .at_end = internal::uploads::release_thread_tls_state});
        }
        queue = current.queue;
    }
    auto submitted = queue->submit(std::move(task));
    // The kernel refuses new threads to a process whose children go to
    // another PID namespace ("Invalid argument"): say why, as a call would.
    if (!submitted) {
        if (auto refused = controlplane::namespace_refusal(); !refused) return refused;
    }
    return submitted;
}

}  // namespace orbo::sdk
