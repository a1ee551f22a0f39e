#include "sdk/internal/task_queue.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/per_process.hpp"

namespace orbo::sdk::internal {
namespace {

// Counts the queue threads alive in the process, so that exit can wait for
// them, and knows the queues, so that exit can close them: an idle thread
// then ends at once instead of holding the exit for its whole bound. Never
// destroyed: threads may touch it until the very end.
struct ExitGuard {
    std::mutex mutex;
    std::condition_variable all_ended;
    std::size_t live = 0;
    std::vector<std::weak_ptr<BoundedTaskQueue>> queues;
    util::CancelToken exiting;
};

void on_exit();

void register_exit_hook() {
    // OpenSSL registers its own clean-up on first use; initialising it before
    // registering ours makes ours run first, while TLS still works for the
    // threads that are winding down.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(on_exit);
}

// A forked child starts a guard of its own (the parent's queues are left as
// they are); the hook, inherited, serves it.
ExitGuard& exit_guard() { return util::per_process<ExitGuard, register_exit_hook>(); }

void on_exit() {
    ExitGuard& guard = exit_guard();
    guard.exiting.cancel();
    std::vector<std::weak_ptr<BoundedTaskQueue>> queues;
    {
        std::lock_guard lock(guard.mutex);
        queues.swap(guard.queues);
    }
    // Outside the guard's lock: a thread that ends takes it last of all.
    for (const auto& queue : queues) {
        if (auto open = queue.lock()) open->close();
    }
    std::unique_lock lock(guard.mutex);
    guard.all_ended.wait_for(lock, std::chrono::seconds(2), [&] { return guard.live == 0; });
}

}  // namespace

const util::CancelToken& process_exit_token() { return exit_guard().exiting; }

struct BoundedTaskQueue::State {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::function<void()>> tasks;
    std::size_t limit;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool closed = false;
    ThreadHooks hooks;
};

std::shared_ptr<BoundedTaskQueue> BoundedTaskQueue::create(std::size_t limit, ThreadHooks hooks) {
    ExitGuard& guard = exit_guard();
    std::shared_ptr<BoundedTaskQueue> queue(new BoundedTaskQueue(limit, std::move(hooks)));
    {
        std::lock_guard lock(guard.mutex);
        // Queues of finished operations come and go: drop the gone ones here,
        // so the list stays as long as the queues alive.
        std::erase_if(guard.queues, [](const auto& known) { return known.expired(); });
        guard.queues.push_back(queue);
    }
    // Outside the guard's lock (a submit takes the queue's lock, then the
    // guard's): a queue made while the process exits starts closed.
    if (guard.exiting.cancelled()) queue->close();
    return queue;
}

BoundedTaskQueue::BoundedTaskQueue(std::size_t limit, ThreadHooks hooks) : m_state(std::make_unique<State>()) {
    m_state->limit = limit > 0 ? limit : 1;
    m_state->hooks = std::move(hooks);
}

BoundedTaskQueue::~BoundedTaskQueue() = default;

util::Status BoundedTaskQueue::submit(std::function<void()> task) {
    // Exit clean-up frees what tasks use (TLS state among it): nothing starts
    // once it has begun.
    if (exit_guard().exiting.cancelled()) return util::fail("the process is exiting: no new task can start");
    std::unique_lock lock(m_state->mutex);
    m_state->tasks.push_back(std::move(task));
    // Idle threads take the queued tasks (they count as idle until they
    // wake); start another only for what they cannot take.
    if (m_state->tasks.size() <= m_state->idle || m_state->threads >= m_state->limit) {
        const bool wake = m_state->idle > 0;
        lock.unlock();
        // Outside the lock, or the woken thread would at once wait for it.
        if (wake) m_state->work.notify_one();
        return {};
    }
    if (m_state->idle > 0) m_state->work.notify_one();
    ExitGuard& guard = exit_guard();
    {
        std::lock_guard live_lock(guard.mutex);
        ++guard.live;
    }
    ++m_state->threads;
    try {
        std::thread([self = shared_from_this()]() mutable {
            const auto run_hook = [](const std::function<void()>& hook) {
                if (!hook) return;
                try {
                    hook();
                } catch (...) {}
            };
            run_hook(self->m_state->hooks.at_start);
            self->serve();
            run_hook(self->m_state->hooks.at_end);
            self.reset();
            // The last touch of shared state: after this the exit may proceed.
            ExitGuard& ending = exit_guard();
            std::lock_guard end_lock(ending.mutex);
            if (--ending.live == 0) ending.all_ended.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        --m_state->threads;
        {
            std::lock_guard live_lock(guard.mutex);
            --guard.live;
        }
        if (m_state->threads == 0) {
            m_state->tasks.pop_back();
            return util::fail(util::os_error(error.code().value()));
        }
    }
    return {};
}

void BoundedTaskQueue::close() {
    std::lock_guard lock(m_state->mutex);
    m_state->closed = true;
    m_state->work.notify_all();
}

void BoundedTaskQueue::serve() {
    const util::CancelToken& exiting = exit_guard().exiting;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_state->mutex);
            ++m_state->idle;
            m_state->work.wait(lock, [&] { return !m_state->tasks.empty() || m_state->closed; });
            --m_state->idle;
            if (m_state->tasks.empty() || exiting.cancelled()) {
                // Tasks still waiting when the process exits are dropped
                // unrun: exit waits only a bounded time, and what they would
                // use may be freed right after. They go outside the lock.
                std::deque<std::function<void()>> dropped;
                dropped.swap(m_state->tasks);
                --m_state->threads;
                lock.unlock();
                return;
            }
            task = std::move(m_state->tasks.front());
            m_state->tasks.pop_front();
        }
        // Tasks report their own failures; nothing may escape a detached thread.
        try {
            task();
        } catch (...) {}
    }
}

}  // namespace orbo::sdk::internal
