#include "controlplane/grpc_library.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

// Exported by gRPC 1.51, declared only in its internal headers: whether an
// experiment of its table is on.
namespace grpc_core {
bool IsExperimentEnabled(std::size_t experiment_id);
}  // namespace grpc_core

namespace orbo::controlplane {
namespace {

// The experimental poller's place in gRPC 1.51's table of experiments.
constexpr std::size_t k_polling_experiment_index = 12;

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
