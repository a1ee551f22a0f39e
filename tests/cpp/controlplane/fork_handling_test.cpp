#include "controlplane/fork_handling.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controlplane/channel.hpp"
#include "controlplane/grpc_library.hpp"
#include "support/fake_grpc_server.hpp"
#include "util/descriptor_numbers.hpp"

namespace orbo::controlplane {
namespace {

using testing::FakeGrpcServer;

// What arrives on `fd` until its writers close it; "hung" when nothing comes
// for 20 seconds.
std::string read_until_closed(int fd) {
    std::string report;
    char buffer[512];
    pollfd readable{fd, POLLIN, 0};
    for (ssize_t got = 1; got > 0;) {
        if (::poll(&readable, 1, 20'000) != 1) return "hung";
        got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) report.append(buffer, got);
    }
    return report;
}

// What `report` says in a child forked now; "hung" when the child says
// nothing for 20 seconds (it is killed then).
std::string in_a_child(const std::function<std::string()>& report_of_child) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_ends[0]);
        const std::string report = report_of_child();
        ssize_t written = ::write(pipe_ends[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    const std::string report = read_until_closed(pipe_ends[0]);
    if (report == "hung") ::kill(pid, SIGKILL);
    ::close(pipe_ends[0]);
    ::waitpid(pid, nullptr, 0);
    return report;
}

// What start_library() says in a child forked now: "ok" or the error's report.
std::string start_library_in_a_child() {
    return in_a_child([] {
        auto started = start_library();
        return started ? std::string("ok") : started.error().report();
    });
}

constexpr std::string_view k_refusal =
    "This process was forked while control-plane calls were in flight: it cannot use the connection state it "
    "inherited\n\nCaused by:\n    fork before submitting, or start child processes with multiprocessing's "
    "\"spawn\" or \"forkserver\" method";

TEST(ForkHandling, AChildForkedWithWorkInFlightRefusesAtOnce) {
    ASSERT_TRUE(start_library());
    EXPECT_EQ(start_library_in_a_child(), "ok");
    {
        const WorkInFlight in_flight{util::CancelToken{}};
        EXPECT_EQ(start_library_in_a_child(), k_refusal);
        // The refusal never reaches the library: not even a channel is made.
    }
    EXPECT_EQ(start_library_in_a_child(), "ok");
}

// A child that refused the library holds the parent's state of it, in the
// middle of the parent's work, its threads gone: it never prepares that state
// for a fork of its own, whose handlers would wait for those threads for
// ever. Its children refuse too.
TEST(ForkHandling, AChildThatRefusedForksChildrenThatRefuse) {
    ASSERT_TRUE(start_library());
    std::string report;
    {
        const WorkInFlight in_flight{util::CancelToken{}};
        report = in_a_child([] { return start_library_in_a_child(); });
    }
    EXPECT_EQ(report, k_refusal);
}

// Work whose runs were all cancelled by their callers is only winding down:
// the fork waits for it (a bounded time), and the child is made without it.
// A run that its caller still waits for is refused at once, as before.
TEST(ForkHandling, AForkWaitsForWorkThatIsOnlyWindingDown) {
    using std::chrono::milliseconds;
    constexpr milliseconds k_ends_after{300};
    const auto limit = std::chrono::duration_cast<milliseconds>(WorkInFlight::k_winding_down_limit);
    struct Case {
        const char* name;
        int cancelled_runs;
        int waited_for_runs;  // not cancelled
        int left_by_runs;
        milliseconds ends_after;
        bool child_works;
        bool fork_waits;
    };
    const Case cases[] = {
        {"a cancelled run", 1, 0, 0, k_ends_after, true, true},
        {"uploads a run left", 0, 0, 1, k_ends_after, true, true},
        {"a cancelled run and its uploads", 1, 0, 2, k_ends_after, true, true},
        {"a run its caller waits for", 0, 1, 1, k_ends_after, false, false},
        {"a cancelled run beside one waited for", 1, 1, 0, k_ends_after, false, false},
        {"a cancelled run that outlasts the limit", 1, 0, 0, limit + milliseconds(700), false, true},
    };
    ASSERT_TRUE(start_library());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> registered;
        std::thread holder([&c, &registered] {
            util::CancelToken cancelled;
            cancelled.cancel();
            std::vector<std::unique_ptr<WorkInFlight>> work;
            for (int i = 0; i < c.cancelled_runs; ++i) work.push_back(std::make_unique<WorkInFlight>(cancelled));
            for (int i = 0; i < c.waited_for_runs; ++i) {
                work.push_back(std::make_unique<WorkInFlight>(util::CancelToken{}));
            }
            for (int i = 0; i < c.left_by_runs; ++i) {
                work.push_back(std::make_unique<WorkInFlight>(WorkInFlight::LeftByRun{}, util::CancelToken{}));
            }
            registered.set_value();
            std::this_thread::sleep_for(c.ends_after);
        });
        registered.get_future().wait();
        const auto started = std::chrono::steady_clock::now();
        const std::string report = start_library_in_a_child();
        const auto took = std::chrono::steady_clock::now() - started;
        holder.join();
        EXPECT_EQ(report, c.child_works ? std::string("ok") : std::string(k_refusal));
        if (c.fork_waits) {
            EXPECT_GE(took, std::min(c.ends_after, limit) - milliseconds(50));
        } else {
            EXPECT_LT(took, k_ends_after / 2);
        }
        EXPECT_LT(took, limit + WorkInFlight::k_library_settles + milliseconds(500));
    }
    EXPECT_EQ(start_library_in_a_child(), "ok");
}

// How long a fork made just after `work` ended takes in the parent, the
// quickest of three: the pause for the library follows only work that was
// given up, whose calls the library may still be ending.
TEST(ForkHandling, OnlyGivenUpWorkPausesTheNextFork) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        bool run;  // or uploads a run left
        bool given_up;
        bool pauses;
    };
    const Case cases[] = {
        {"a run that ended as meant", true, false, false},
        {"uploads that ended as meant", false, false, false},
        {"a run its caller gave up on", true, true, true},
        {"uploads that were given up on", false, true, true},
    };
    ASSERT_TRUE(start_library());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto quickest = std::chrono::steady_clock::duration::max();
        for (int attempt = 0; attempt < 3; ++attempt) {
            util::CancelToken token;
            if (c.given_up) token.cancel();
            {
                const auto work = c.run ? std::make_unique<WorkInFlight>(token)
                                        : std::make_unique<WorkInFlight>(WorkInFlight::LeftByRun{}, token);
            }
            const auto started = std::chrono::steady_clock::now();
            const pid_t pid = ::fork();
            if (pid == 0) ::_exit(0);
            quickest = std::min(quickest, std::chrono::steady_clock::now() - started);
            ::waitpid(pid, nullptr, 0);
        }
        if (c.pauses) {
            EXPECT_GE(quickest, WorkInFlight::k_library_settles - milliseconds(5));
        } else {
            EXPECT_LT(quickest, WorkInFlight::k_library_settles / 2);
        }
    }
}

// The numbers of this process's sockets.
std::vector<int> socket_numbers() {
    std::vector<int> sockets;
    for (const int number : util::open_descriptor_numbers()) {
        struct stat info{};
        if (::fstat(number, &info) == 0 && S_ISSOCK(info.st_mode)) sockets.push_back(number);
    }
    return sockets;
}

// A child's library closes the sockets of its parent's connections, whose
// objects live on in the child: their numbers stay taken by a descriptor
// that goes nowhere, so that no connection of the child's gets one and
// receives what the parent's connection still writes.
TEST(ForkHandling, AChildKeepsTheNumbersOfItsParentsConnectionsTaken) {
    // The server, in a process of its own: one in this process would be
    // inside the library at the fork, which then refuses the child.
    int port_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    const pid_t server_pid = ::fork();
    if (server_pid == 0) {
        ::close(port_pipe[0]);
        FakeGrpcServer server;
        const int port = server.port();
        if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(port_pipe[1]);
    int port = 0;
    const bool got_port = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
    ::close(port_pipe[0]);
    auto channel = got_port ? get_channel("http://127.0.0.1:" + std::to_string(port)) : util::fail("no server");
    const std::vector<int> sockets = socket_numbers();
    const std::string report = in_a_child([&sockets] {
        std::string taken_otherwise;
        for (const int number : sockets) {
            struct stat info{};
            if (::fstat(number, &info) != 0) {
                taken_otherwise += fmt::format(" {} free;", number);
            } else if (!S_ISCHR(info.st_mode)) {
                taken_otherwise += fmt::format(" {} still the parent's socket;", number);
            }
        }
        return taken_otherwise.empty() ? std::string("ok") : taken_otherwise;
    });
    ::kill(server_pid, SIGKILL);
    ::waitpid(server_pid, nullptr, 0);
    ASSERT_TRUE(channel) << channel.error().report();
    EXPECT_FALSE(sockets.empty());
    EXPECT_EQ(report, "ok");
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

TEST(ForkHandling, ARunStartingWhileAForkIsMadeWaitsForIt) {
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
        const WorkInFlight in_flight{util::CancelToken{}};
        window.run_started.store(true);
    });
    // The child is made without the run, so it may use the library.
    EXPECT_EQ(start_library_in_a_child(), "ok");
    runner.join();
    EXPECT_FALSE(window.started_within_window);
    EXPECT_TRUE(window.run_started.load());
}

// Tools that run their workers in a PID namespace of their own unshare in a
// child, which then forks them. Such a child, which made no call of its own,
// has the library it inherited prepared for each of its forks; its
// children, in the new namespace, can start threads and use the library. It
// cannot, having no threads: it is refused.
TEST(ForkHandling, AChildThatMadeNoCallPutsItsChildrenInAPidNamespaceThatWorks) {
    ASSERT_TRUE(start_library());
    const std::string report = in_a_child([] {
        if (::unshare(CLONE_NEWPID) != 0) return std::string("no namespace: ") + std::strerror(errno);
        const auto own_pid_and_library = [] {
            auto started = start_library();
            return fmt::format("{}: {}", ::getpid() == 1 ? "PID 1" : "another",
                               started ? "ok" : started.error().message());
        };
        // PID 1 of the namespace reports, then holds the namespace (which
        // ends with it) until the second child has reported.
        int report_ends[2];
        int release_ends[2];
        if (::pipe(report_ends) != 0 || ::pipe(release_ends) != 0) return std::string("no pipe");
        const pid_t first = ::fork();
        if (first == 0) {
            ::close(report_ends[0]);
            ::close(release_ends[1]);
            const std::string own = own_pid_and_library();
            if (::write(report_ends[1], own.data(), own.size()) != static_cast<ssize_t>(own.size())) ::_exit(1);
            ::close(report_ends[1]);
            char released = 0;
            (void)!::read(release_ends[0], &released, 1);
            ::_exit(0);
        }
        ::close(report_ends[1]);
        ::close(release_ends[0]);
        std::string reports = read_until_closed(report_ends[0]);
        reports += " | " + in_a_child(own_pid_and_library);
        ::close(release_ends[1]);
        ::waitpid(first, nullptr, 0);
        auto own = start_library();
        return reports + " | " + (own ? std::string("ok") : own.error().message());
    });
    if (report.starts_with("no namespace")) GTEST_SKIP() << report;
    EXPECT_EQ(report,
              "PID 1: ok | another: ok | This process put its children in a PID namespace of their own "
              "(unshare(CLONE_NEWPID)): it can start no thread, and control-plane connections need them");
}

}  // namespace
}  // namespace orbo::controlplane
