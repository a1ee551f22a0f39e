/*
 * Checks how a filter spec gives each target a level, and how a written record is escaped into one
 * line. The record test sets ORBO_LOG and ORBO_LOG_STYLE and reinitialises from them before it
 * routes lines to a test sink.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace orbo::util::log {
namespace {

TEST(LogFilter, LevelsByTarget) {
    struct Case {
        const char* spec;
        const char* target;
        Level expected;
    };
    const Case cases[] = {
        {"", "orbo", Level::Error},
        {"info", "orbo_cli::cli", Level::Info},
        {"off", "orbo", Level::Off},
        {"orbo_cli=debug", "orbo_cli", Level::Debug},
        {"orbo_cli=debug", "orbo_cli::cli", Level::Debug},
        {"orbo_cli=debug", "orbo_clix", Level::Error},
        {"orbo_cli=debug", "orbo", Level::Error},
        {"warn,orbo_sdk=trace,orbo_sdk::client=off", "orbo_sdk::client", Level::Off},
        {"warn,orbo_sdk=trace,orbo_sdk::client=off", "orbo_sdk::internal::config", Level::Trace},
        {"warn,orbo_sdk=trace,orbo_sdk::client=off", "orbo_auth::chain", Level::Warn},
        {"ORBO_CLI::CLI=INFO", "ORBO_CLI::CLI", Level::Info},
        {" orbo = info , debug ", "orbo", Level::Info},
        {"orbo=bogus", "orbo", Level::Error},
        {"orbo_auth", "orbo_auth::chain", Level::Trace},
    };
    // A directive matches its target and any target under it after "::", so orbo_cli covers
    // orbo_cli::cli but not orbo_clix. Here the longer match wins: orbo_sdk::client=off beats
    // orbo_sdk=trace. Other targets take the bare level, else Error. A target named alone means
    // Trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + " / " + c.target);
        EXPECT_EQ(Filter::parse(c.spec).level_for(c.target), c.expected);
    }
}

TEST(LogFilter, MaxLevel) {
    EXPECT_EQ(Filter::parse("off").max_level(), Level::Off);
    // One directive above off lifts the maximum from Off.
    EXPECT_EQ(Filter::parse("off,orbo=info").max_level(), Level::Info);
}

// Whatever a message holds, its record is one line: line breaks and other
// control characters are written as escapes, as a failure's chain is.
TEST(LogRecords, EachIsOneLine) {
    struct Case {
        std::string message;
        std::string shown;
    };
    const Case cases[] = {
        {"key=te value=trailers\nkey=grpc-accept-encoding", "key=te value=trailers\\nkey=grpc-accept-encoding"},
        {"-----BEGIN CERTIFICATE-----\r\nMIIB\r\n", "-----BEGIN CERTIFICATE-----\\r\\nMIIB\\r\\n"},
        {"a\tb", "a\\tb"},
        {"\x1b[31mred\x1b[0m \x7f", "\\x1b[31mred\\x1b[0m \\x7f"},
        {std::string("nul \0 ", 6), "nul \\x00 "},
        {"caf\xc3\xa9 \\n stays", "caf\xc3\xa9 \\n stays"},
    };
    ::setenv("ORBO_LOG", "debug", 1);
    ::setenv("ORBO_LOG_STYLE", "never", 1);
    reinit_from_env_for_tests();
    std::vector<std::string> lines;
    set_sink_for_tests([&](std::string_view line) { lines.emplace_back(line); });
    for (const auto& c : cases) write(Level::Debug, "orbo_test", c.message);
    // Cleared before any ASSERT can return, so no sink is left holding the local vector.
    set_sink_for_tests(nullptr);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].shown);
        // An existing backslash and UTF-8 bytes pass through as they are.
        EXPECT_TRUE(lines[i].ends_with("] " + cases[i].shown + "\n")) << lines[i];
        EXPECT_EQ(lines[i].find('\n'), lines[i].size() - 1);
    }
}

}  // namespace
}  // namespace orbo::util::log
