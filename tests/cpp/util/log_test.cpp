#include "util/log.hpp"

#include <gtest/gtest.h>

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
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + " / " + c.target);
        EXPECT_EQ(Filter::parse(c.spec).level_for(c.target), c.expected);
    }
}

TEST(LogFilter, MaxLevel) {
    EXPECT_EQ(Filter::parse("off").max_level(), Level::Off);
    EXPECT_EQ(Filter::parse("off,orbo=info").max_level(), Level::Info);
}

}  // namespace
}  // namespace orbo::util::log
