#include "util/style.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orbo::util::style {
namespace {

using testing::ScopedEnv;

TEST(Style, ColourRules) {
    struct Case {
        const char* force;
        const char* no_color;
        const char* clicolor;
        const char* term;
        bool expected;  // for a stream that is not a terminal
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, false},
        {"1", nullptr, nullptr, nullptr, true},
        {"1", "1", "0", "dumb", true},
        {"0", nullptr, nullptr, nullptr, false},
        {nullptr, "1", nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        ScopedEnv force("CLICOLOR_FORCE", c.force);
        ScopedEnv no_color("NO_COLOR", c.no_color);
        ScopedEnv clicolor("CLICOLOR", c.clicolor);
        ScopedEnv term("TERM", c.term);
        EXPECT_EQ(colours_enabled(-1), c.expected);
    }
}

TEST(Style, WrapsOnlyWhenOn) {
    EXPECT_EQ(Style(false).bold("x"), "x");
    EXPECT_EQ(Style(true).bold("x"), "\x1b[1mx\x1b[0m");
    EXPECT_EQ(Style(true).red("x"), "\x1b[31mx\x1b[0m");
}

}  // namespace
}  // namespace orbo::util::style
