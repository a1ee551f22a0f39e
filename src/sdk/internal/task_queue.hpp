#pragma once
// Background work that may outlive the call that started it: a queue served
// by a bounded number of threads of its own, and the process-wide signal that
// such work must give up because the process is exiting.

#include <cstddef>
#include <functional>
#include <memory>

#include "util/cancel.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal {

// Runs submitted tasks on at most `limit` threads, in submission order.
// While the queue is open an idle thread waits for the next task; once it is
// closed, each thread ends when it finds the queue empty. Tasks run to their
// end even when nobody waits for them any more: a task must own (or share)
// everything it touches. Once the process exits no task starts: those still
// queued are destroyed unrun, and submit fails.
class BoundedTaskQueue : public std::enable_shared_from_this<BoundedTaskQueue> {
public:
    // What each of the queue's threads runs first and last, when given. They
    // go with the queue, once its last thread has run them.
    struct ThreadHooks {
        std::function<void()> at_start;
        std::function<void()> at_end;
    };
    static std::shared_ptr<BoundedTaskQueue> create(std::size_t limit, ThreadHooks hooks = {});

    // Queues `task` and starts a thread when fewer than `limit` run. Fails
    // only when no thread runs and none could be started; the task is then
    // dropped.
    util::Status submit(std::function<void()> task);

    // No more tasks will come: threads end once the queue is empty. Must be
    // called, or idle threads wait until the process exits (which closes
    // every queue).
    void close();

    BoundedTaskQueue(const BoundedTaskQueue&) = delete;
    BoundedTaskQueue& operator=(const BoundedTaskQueue&) = delete;
    ~BoundedTaskQueue();

private:
    BoundedTaskQueue(std::size_t limit, ThreadHooks hooks);
    void serve();

    struct State;
    std::unique_ptr<State> m_state;
};

// Cancelled once the process starts to exit. Before the libraries' own exit
// handlers run, the exit waits (up to two seconds) for every queue thread to
// end, so background work must watch this token and give up promptly.
const util::CancelToken& process_exit_token();

}  // namespace orbo::sdk::internal
