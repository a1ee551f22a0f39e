#pragma once
// Collects the log records written while it lives, for tests that check them.

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace orbo::testing {

struct LogRecord {
    std::string level;
    std::string target;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

class LogCapture {
public:
    // `filter` is the logger's filter (every level passes by default), set
    // up anew whatever a test before this one set up.
    explicit LogCapture(const char* filter = "trace") {
        ::setenv("ORBO_LOG", filter, 1);
        ::setenv("ORBO_LOG_STYLE", "never", 1);
        util::log::reinit_from_env_for_tests();
        util::log::set_sink_for_tests([this](std::string_view line) {
            auto record = parse(line);
            std::lock_guard lock(m_mutex);
            m_records.push_back(std::move(record));
        });
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { util::log::set_sink_for_tests(nullptr); }

    [[nodiscard]] std::vector<LogRecord> records() const {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    // The records of one target only.
    [[nodiscard]] std::vector<LogRecord> of(std::string_view target) const {
        std::lock_guard lock(m_mutex);
        std::vector<LogRecord> out;
        for (const auto& record : m_records) {
            if (record.target == target) out.push_back(record);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_records.clear();
    }
    // The records so far, in the order written; they are forgotten once read.
    std::vector<LogRecord> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_records, {});
    }

private:
    // "[<time> <LEVEL> <target>] <message>\n"
    static LogRecord parse(std::string_view line) {
        if (line.ends_with('\n')) line.remove_suffix(1);
        const auto close = line.find("] ");
        std::string_view head = line.substr(1, close - 1);
        head.remove_prefix(head.find(' ') + 1);
        const auto space = head.find(' ');
        std::string_view level = head.substr(0, space);
        std::string_view target = head.substr(space + 1);
        while (target.starts_with(' ')) target.remove_prefix(1);
        return {std::string(level), std::string(target), std::string(line.substr(close + 2))};
    }

    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

}  // namespace orbo::testing
