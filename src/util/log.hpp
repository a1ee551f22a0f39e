#pragma once
// The process-wide levelled logger. Records are dropped until `init_from_env`
// installs the filter from ORBO_LOG (default "error") and the style from
// ORBO_LOG_STYLE; then each passing record is one line on standard error:
//   [<UTC time, RFC 3339 seconds> <LEVEL> <target>] <message>
// with the message's line breaks and other control characters escaped as
// util::text::append_one_line writes them.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace orbo::util::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Parsed ORBO_LOG: a default level and per-target levels. A target matches
// itself and its "::" children; the longest matching target wins.
class Filter {
public:
    static Filter parse(std::string_view spec);
    [[nodiscard]] Level level_for(std::string_view target) const;
    [[nodiscard]] Level max_level() const;

private:
    Level m_default = Level::Error;
    std::vector<std::pair<std::string, Level>> m_targets;
};

// Installs the logger once per process; later calls keep the first set-up.
void init_from_env();

// Whether a record at `level` for `target` would be written.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message);

// A failure whose message alone reaches the user (the error of a command or
// of an SDK call, a line of a command's output): its whole chain as one debug
// record, "Failure: <message> | caused by: <cause> | ...", so that
// ORBO_LOG=debug shows why.
void debug_failure(std::string_view target, const Error& error);

// Tests capture records here instead of standard error; null restores stderr.
void set_sink_for_tests(std::function<void(std::string_view line)> sink);

// Tests that check records set the logger up again from the environment, so
// that what they see does not hang on which test of the process came first.
void reinit_from_env_for_tests();

}  // namespace orbo::util::log

#define ORBO_LOG(level, target, ...)                                             \
    do {                                                                         \
        if (::orbo::util::log::enabled(level, target)) {                         \
            ::orbo::util::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
        }                                                                        \
    } while (false)
#define ORBO_ERROR(target, ...) ORBO_LOG(::orbo::util::log::Level::Error, target, __VA_ARGS__)
#define ORBO_WARN(target, ...) ORBO_LOG(::orbo::util::log::Level::Warn, target, __VA_ARGS__)
#define ORBO_INFO(target, ...) ORBO_LOG(::orbo::util::log::Level::Info, target, __VA_ARGS__)
#define ORBO_DEBUG(target, ...) ORBO_LOG(::orbo::util::log::Level::Debug, target, __VA_ARGS__)
#define ORBO_TRACE(target, ...) ORBO_LOG(::orbo::util::log::Level::Trace, target, __VA_ARGS__)
