/*
 * Tests the colour decision and the Style wrappers. ColourRules sets four environment variables
 * through ScopedEnv for each case and asks colours_enabled about both a pseudo-terminal's slave
 * and a pipe's write end, so every rule is seen with and without a terminal. WrapsOnlyWhenOn
 * checks that a disabled Style returns text unchanged and an enabled one adds the code and a
 * reset.
 */
#include "util/style.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "util/fd.hpp"

namespace orbo::util::style {
namespace {

using testing::ScopedEnv;

// Every rule, on a terminal (a pseudo-terminal) and on a pipe.
TEST(Style, ColourRules) {
    struct Case {
        const char* name;
        const char* force;
        const char* no_color;
        const char* clicolor;
        const char* term;
        bool on_terminal;
        bool on_pipe;
    };
    // Any CLICOLOR_FORCE value other than "0", even an empty one, turns colour on for the pipe too
    // and outranks NO_COLOR, CLICOLOR=0 and TERM=dumb. A value of "0" only stops forcing. NO_COLOR
    // counts only when it is non-empty, and an unset TERM does not turn colour off.
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, "xterm", true, false},
        {"TERM unset", nullptr, nullptr, nullptr, nullptr, true, false},
        {"forced", "1", nullptr, nullptr, "xterm", true, true},
        {"forced by an empty value", "", nullptr, nullptr, "xterm", true, true},
        {"forced over every off rule", "1", "1", "0", "dumb", true, true},
        {"force 0 forces nothing", "0", nullptr, nullptr, "xterm", true, false},
        {"force 0 leaves NO_COLOR", "0", "1", nullptr, "xterm", false, false},
        {"NO_COLOR", nullptr, "1", nullptr, "xterm", false, false},
        {"empty NO_COLOR", nullptr, "", nullptr, "xterm", true, false},
        {"CLICOLOR=0", nullptr, nullptr, "0", "xterm", false, false},
        {"CLICOLOR=1", nullptr, nullptr, "1", "xterm", true, false},
        {"TERM=dumb", nullptr, nullptr, nullptr, "dumb", false, false},
    };
    testing::Pty terminal;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const Fd pipe_read(pipe_fds[0]);
    const Fd pipe_write(pipe_fds[1]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv force("CLICOLOR_FORCE", c.force);
        ScopedEnv no_color("NO_COLOR", c.no_color);
        ScopedEnv clicolor("CLICOLOR", c.clicolor);
        ScopedEnv term("TERM", c.term);
        // The same environment is judged for both descriptors, so on_terminal and on_pipe differ
        // only through whether the descriptor is a terminal.
        EXPECT_EQ(colours_enabled(terminal.slave()), c.on_terminal);
        EXPECT_EQ(colours_enabled(pipe_write.get()), c.on_pipe);
    }
}

TEST(Style, WrapsOnlyWhenOn) {
    EXPECT_EQ(Style(false).bold("x"), "x");
    EXPECT_EQ(Style(true).bold("x"), "\x1b[1mx\x1b[0m");
    EXPECT_EQ(Style(true).red("x"), "\x1b[31mx\x1b[0m");
}

}  // namespace
}  // namespace orbo::util::style
