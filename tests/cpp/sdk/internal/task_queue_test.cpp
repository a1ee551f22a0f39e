#include "sdk/internal/task_queue.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace orbo::sdk::internal {
namespace {

void write_marker(int fd, char marker) { [[maybe_unused]] const auto written = ::write(fd, &marker, 1); }

// What a child process wrote to `fd` before it ended, and how it ended.
struct ChildRun {
    std::string markers;
    int status = 0;
};

template <class Body>
ChildRun run_child(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        body(fds[1]);
        std::_Exit(99);  // the body must end the process itself
    }
    ::close(fds[1]);
    ChildRun out;
    char buffer[64];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.markers.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, &out.status, 0);
    return out;
}

TEST(BoundedTaskQueue, RunsTasksInOrderOnBoundedThreads) {
    auto queue = BoundedTaskQueue::create(1);
    std::string order;
    std::promise<void> done;
    for (char c : std::string("abc")) ASSERT_TRUE(queue->submit([&order, c] { order += c; }));
    ASSERT_TRUE(queue->submit([&done] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(order, "abc");
    queue->close();
}

// Exit clean-up frees the libraries' state right after its bounded wait: a
// task still queued must never start, neither during the wait nor after it.
TEST(BoundedTaskQueue, NoQueuedTaskStartsOnceTheProcessExits) {
    const ChildRun run = run_child([](int fd) {
        auto queue = BoundedTaskQueue::create(1);
        std::promise<void> started;
        (void)queue->submit([fd, &started] {
            write_marker(fd, 'A');
            started.set_value();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!process_exit_token().cancelled() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Still busy a while into the exit, as a task mid-work is: a
            // queued task must not take the exit's wait as its turn.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        for (char marker : std::string("BCD")) (void)queue->submit([fd, marker] { write_marker(fd, marker); });
        if (started.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::_Exit(98);
        std::exit(0);
    });
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(run.markers, "A");
}

// The exit handler below must be registered before the queue's own, so that
// it runs after it: in a process of its own, where no earlier test has made a
// queue (a forked child would inherit the handler of one). Its outcome is
// the exit status.
constexpr int k_submitted_after_exit = 3;
constexpr int k_refused_after_exit = 4;

TEST(BoundedTaskQueue, NothingIsSubmittedOnceTheProcessExits) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                auto queue = BoundedTaskQueue::create(2);
                const bool submitted = queue->submit([] { std::_Exit(k_submitted_after_exit); }).has_value();
                std::_Exit(submitted ? k_submitted_after_exit : k_refused_after_exit);
            });
            (void)process_exit_token();
            std::exit(0);
        },
        ::testing::ExitedWithCode(k_refused_after_exit), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace orbo::sdk::internal
