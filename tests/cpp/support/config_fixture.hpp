#pragma once
// A scratch home directory for configuration tests, with the configuration
// module's log records captured.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/internal/config/config.hpp"
#include "support/debug_records.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace orbo::sdk::internal::test {

// Log records as "LEVEL message" lines, whatever their target.
class LevelRecords {
public:
    // "WARN Unknown field in config file: foo", in the order written; the
    // records are forgotten once read.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        for (const auto& record : m_log.take()) out.push_back(record.level + " " + record.message);
        return out;
    }

private:
    orbo::testing::LogCapture m_log{k_test_log_filter};
};

class ConfigHome : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(util::log::enabled(util::log::Level::Info, "orbo_sdk::internal::config"))
            << "the logger was set up before this test with a filter that hides the records it checks";
    }

    [[nodiscard]] std::filesystem::path config_file() const { return m_home.path() / ".orbo" / "config.yaml"; }
    std::filesystem::path write_config(std::string_view text) const { return m_home.write(".orbo/config.yaml", text); }

    orbo::testing::ScratchDir m_home;
    orbo::testing::ScopedEnv m_env{"HOME", m_home.path().c_str()};
    LevelRecords m_log;
};

}  // namespace orbo::sdk::internal::test
