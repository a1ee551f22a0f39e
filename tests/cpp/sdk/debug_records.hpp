#pragma once
// Captures the debug records of the space, deployment and agent-token
// operations as "target: message" lines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace orbo::sdk::internal::test {

// The logger is set up once per process. Every test fixture of this binary
// that reads records asks for this same filter, so whichever runs first sets
// it up for all of them.
inline constexpr const char* k_test_log_filter =
    "orbo_sdk::internal::config=info,orbo_sdk::internal::deployment=debug,orbo_sdk::internal::space=debug,"
    "orbo_sdk::internal::agent_auth=debug";

class DebugRecords {
public:
    DebugRecords() {
        ::setenv("ORBO_LOG", k_test_log_filter, 1);
        ::setenv("ORBO_LOG_STYLE", "never", 1);
        util::log::init_from_env();
        util::log::set_sink_for_tests([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        });
        EXPECT_TRUE(util::log::enabled(util::log::Level::Debug, "orbo_sdk::internal::deployment"))
            << "the logger was set up before this test with a filter that hides the records it checks";
    }
    DebugRecords(const DebugRecords&) = delete;
    DebugRecords& operator=(const DebugRecords&) = delete;
    ~DebugRecords() { util::log::set_sink_for_tests(nullptr); }

    // "orbo_sdk::internal::deployment: Deployment created successfully!", in
    // the order written; the records are forgotten once read.
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& line : m_lines) {
            // "[<time> <LEVEL> <target>] <message>\n"
            const auto target_start = line.find(' ', line.find(' ') + 1) + 1;
            const auto target_end = line.find("] ");
            std::string target = line.substr(target_start, target_end - target_start);
            while (!target.empty() && target.front() == ' ') target.erase(0, 1);
            out.push_back(target + ": " + line.substr(target_end + 2, line.size() - target_end - 3));
        }
        m_lines.clear();
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace orbo::sdk::internal::test
