#pragma once
// Captures the debug records of the space, deployment and agent-token
// operations as "target: message" lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "util/log.hpp"

namespace orbo::sdk::internal::test {

// The filter of the fixtures that read the records of the configuration and
// the platform operations.
inline constexpr const char* k_test_log_filter =
    "orbo_sdk::internal::config=info,orbo_sdk::internal::deployment=debug,orbo_sdk::internal::space=debug,"
    "orbo_sdk::internal::agent_auth=debug";

class DebugRecords {
public:
    DebugRecords() {
        EXPECT_TRUE(util::log::enabled(util::log::Level::Debug, "orbo_sdk::internal::deployment"))
            << "the logger was set up before this test with a filter that hides the records it checks";
    }

    // "orbo_sdk::internal::deployment: Deployment created successfully!", in
    // the order written; the records are forgotten once read.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        for (const auto& record : m_log.take()) out.push_back(record.target + ": " + record.message);
        return out;
    }

private:
    orbo::testing::LogCapture m_log{k_test_log_filter};
};

}  // namespace orbo::sdk::internal::test
