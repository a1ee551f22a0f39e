#include "controlplane/grpc_library.hpp"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "controlplane/channel.hpp"

// Exported by gRPC 1.51, declared only in its internal headers: whether an
// experiment of its table is on.
namespace grpc_core {
bool IsExperimentEnabled(std::size_t experiment_id);
}  // namespace grpc_core

namespace orbo::controlplane {
namespace {

// The experimental poller's place in gRPC 1.51's table of experiments.
constexpr std::size_t k_polling_experiment_index = 12;

// What start_library() says in a child forked now: "ok" or the error's report.
std::string start_library_in_a_child() {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_ends[0]);
        auto started = start_library();
        const std::string report = started ? "ok" : started.error().report();
        ssize_t written = ::write(pipe_ends[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::string report;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) report.append(buffer, got);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return report;
}

TEST(GrpcLibrary, AChildForkedWithWorkInFlightRefusesAtOnce) {
    ASSERT_TRUE(start_library());
    EXPECT_EQ(start_library_in_a_child(), "ok");
    {
        const WorkInFlight in_flight;
        EXPECT_EQ(start_library_in_a_child(),
                  "This process was forked while control-plane calls were in flight: it cannot use the connection "
                  "state it inherited\n\nCaused by:\n    fork before submitting, or start child processes with "
                  "multiprocessing's \"spawn\" or \"forkserver\" method");
        // The refusal never reaches the library: not even a channel is made.
    }
    EXPECT_EQ(start_library_in_a_child(), "ok");
}

// A run that starts while a fork is being made (between the prepare handlers
// and the parent's) waits until the fork is over: a thread entering the
// library meanwhile could hold one of its locks at the fork, and the child
// would wait on it for ever. The test's handlers, registered before the
// library's, run inside that window: prepare handlers run in the reverse
// order of registration, parent handlers in that order.
struct ForkWindow {
    std::promise<void> start_run;
    std::atomic<bool> run_started{false};
    bool started_within_window = false;

    static ForkWindow& current() {
        static ForkWindow window;
        return window;
    }
};

TEST(GrpcLibrary, ARunStartingWhileAForkIsMadeWaitsForIt) {
    // The handlers stay registered, and must come before the library's.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1) {
        GTEST_SKIP() << "needs a process of its own, as ctest runs it";
    }
    ::pthread_atfork(
        [] {
            auto& window = ForkWindow::current();
            window.start_run.set_value();
            // The run must not start now; give it ample time to show that it would.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (!window.run_started.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        [] { ForkWindow::current().started_within_window = ForkWindow::current().run_started.load(); }, nullptr);
    ASSERT_TRUE(start_library());

    auto& window = ForkWindow::current();
    std::thread runner([&window, go = window.start_run.get_future()] {
        go.wait();
        const WorkInFlight in_flight;
        window.run_started.store(true);
    });
    // The child is made without the run, so it may use the library.
    EXPECT_EQ(start_library_in_a_child(), "ok");
    runner.join();
    EXPECT_FALSE(window.started_within_window);
    EXPECT_TRUE(window.run_started.load());
}

// The variable as the process was started with it (the kernel's copy of the
// initial environment); nullopt when it was not set.
std::optional<std::string> initial_environment(const std::string& name) {
    std::ifstream file("/proc/self/environ", std::ios::binary);
    for (std::string entry; std::getline(file, entry, '\0');) {
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The library's own default (on in Debian's shared library, which the tests
// link) yields to orbo's, since the test's environment does not name the
// experiment.
TEST(GrpcLibrary, TheExperimentalPollerIsOff) {
    if (const char* users = std::getenv("GRPC_EXPERIMENTS")) {
        if (std::string_view(users).find("posix_event_engine_enable_polling") != std::string_view::npos) {
            GTEST_SKIP() << "GRPC_EXPERIMENTS names the experiment";
        }
    }
    ASSERT_TRUE(start_library());
    EXPECT_FALSE(grpc_core::IsExperimentEnabled(k_polling_experiment_index));
}

TEST(GrpcLibrary, LeavesTheEnvironmentAsItFoundIt) {
    ASSERT_TRUE(start_library());
    for (const char* name : {"GRPC_ENABLE_FORK_SUPPORT", "GRPC_EXPERIMENTS"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(environment(name), initial_environment(name));
    }
}

}  // namespace
}  // namespace orbo::controlplane
