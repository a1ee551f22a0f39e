#pragma once
// A scratch home directory for configuration tests, with the configuration
// module's log records captured.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/internal/config.hpp"
#include "sdk/debug_records.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace orbo::sdk::internal::test {

// Log records of "orbo_sdk::internal::config" as "LEVEL message" lines.
class LogCapture {
public:
    LogCapture() {
        // The logger is set up once per process; these take effect when this
        // is the first set-up, as it is in every test process of this binary.
        ::setenv("ORBO_LOG", k_test_log_filter, 1);
        ::setenv("ORBO_LOG_STYLE", "never", 1);
        util::log::init_from_env();
        util::log::set_sink_for_tests([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        });
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { util::log::set_sink_for_tests(nullptr); }

    // "WARN Unknown field in config file: foo", in the order written.
    std::vector<std::string> records() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& line : m_lines) {
            // "[<time> <LEVEL> <target>] <message>\n"
            const auto level_start = line.find(' ') + 1;
            const auto level_end = line.find(' ', level_start);
            const auto message_start = line.find("] ") + 2;
            out.push_back(line.substr(level_start, level_end - level_start) + " " +
                          line.substr(message_start, line.size() - message_start - 1));
        }
        m_lines.clear();
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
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
    LogCapture m_log;
};

}  // namespace orbo::sdk::internal::test
