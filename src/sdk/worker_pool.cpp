#include "sdk/worker_pool.hpp"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "sdk/internal/task_queue.hpp"

namespace orbo::sdk {

std::size_t worker_thread_count() {
    if (const char* value = std::getenv("ORBO_WORKER_THREADS"); value != nullptr) {
        const std::string_view text(value);
        std::size_t count = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (ec == std::errc() && end == text.data() + text.size() && count > 0) return count;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    const unsigned processors = std::thread::hardware_concurrency();
    return processors > 0 ? processors : 1;
}

util::Status run_on_worker_pool(std::function<void()> task) {
    // Created on first use, never at import, and never destroyed: detached
    // threads may still hold it while the process exits. An idle pool holds
    // no thread.
    static auto* pool =
        new std::shared_ptr<internal::BoundedTaskQueue>(internal::BoundedTaskQueue::create(worker_thread_count()));
    return (*pool)->submit(std::move(task));
}

}  // namespace orbo::sdk
