#include "controlplane/grpc_library.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "controlplane/channel.hpp"

namespace orbo::controlplane {
namespace {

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

TEST(GrpcLibrary, LeavesTheEnvironmentAsItFoundIt) {
    ASSERT_TRUE(start_library());
    for (const char* name : {"GRPC_ENABLE_FORK_SUPPORT", "GRPC_EXPERIMENTS"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(environment(name), initial_environment(name));
    }
}

}  // namespace
}  // namespace orbo::controlplane
