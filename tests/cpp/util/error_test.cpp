/*
 * Checks how util::Error lays out its multi-line report and its one-line chain, how context()
 * builds the chain of causes, and how ORBO_BACKTRACE switches the backtrace on and off. Tests that
 * compare whole reports first unset ORBO_BACKTRACE through ScopedEnv, because with it set the
 * report gains a backtrace section after the causes.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orbo::util {
namespace {

using testing::ScopedEnv;

TEST(Error, ReportLayouts) {
    ScopedEnv off("ORBO_BACKTRACE", nullptr);
    struct Case {
        const char* name;
        Error error;
        const char* report;
    };
    // A single cause is indented without a number; two or more are numbered from 0. A cause's
    // later lines line up under its text, so "1: x\ny" continues with seven spaces: the four of
    // the indent plus the three of "1: ".
    const Case cases[] = {
        {"no causes", Error("Failed to create job"), "Failed to create job"},
        {"one cause", Error("inner").context("Failed to create job"), "Failed to create job\n\nCaused by:\n    inner"},
        {"one multi-line cause", Error("line one\nline two").context("outer"),
         "outer\n\nCaused by:\n    line one\n    line two"},
        {"numbered causes", Error("c").context("b").context("a"), "a\n\nCaused by:\n    0: b\n    1: c"},
        {"numbered multi-line", Error("x\ny").context("b").context("a"),
         "a\n\nCaused by:\n    0: b\n    1: x\n       y"},
        {"explicit causes", Error("top", {"first", "second"}), "top\n\nCaused by:\n    0: first\n    1: second"},
    };
    // SCOPED_TRACE puts the case's name on any failure inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.report(), c.report);
    }
}

// A log record is one line: the chain's links are joined, and what would
// break the line or drive the terminal is escaped.
TEST(Error, ChainLine) {
    struct Case {
        const char* name;
        Error error;
        const char* line;
    };
    // Line breaks and tabs become \n, \r and \t, and other control bytes such as ESC and DEL
    // become \x escapes. Multi-byte UTF-8 passes through unchanged.
    const Case cases[] = {
        {"no causes", Error("Failed to create job"), "Failed to create job"},
        {"causes in order", Error("c").context("b").context("a"), "a | caused by: b | caused by: c"},
        {"line breaks and a tab", Error("top", {"line one\nline two\r\tend"}),
         "top | caused by: line one\\nline two\\r\\tend"},
        {"other control characters", Error("red \x1b[31m and \x7f"), "red \\x1b[31m and \\x7f"},
        {"UTF-8 stays", Error("\u2717 failed"), "\u2717 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.chain_line(), c.line);
    }
}

TEST(Error, TenCausesKeepTheColumn) {
    ScopedEnv off("ORBO_BACKTRACE", nullptr);
    Error error("e10");
    // Each context() call wraps the error built so far, so the last message added, "e0", ends up
    // outermost and the causes run e1 to e10. Their indices run from 0 to 9.
    for (int i = 9; i >= 0; --i) error = error.context("e" + std::to_string(i));
    const std::string report = error.report();
    EXPECT_EQ(report,
              "e0\n\nCaused by:\n    0: e1\n    1: e2\n    2: e3\n    3: e4\n    4: e5\n    5: e6\n    6: e7\n"
              "    7: e8\n    8: e9\n    9: e10");
}

TEST(Error, ContextKeepsMessageChain) {
    ScopedEnv off("ORBO_BACKTRACE", nullptr);
    const Error inner("No such file");
    const Error outer = inner.context("Failed to open").context("Failed to upload");
    EXPECT_EQ(outer.message(), "Failed to upload");
    EXPECT_EQ(outer.causes(), (std::vector<std::string>{"Failed to open", "No such file"}));
    // context() returns a new Error, so the inner error keeps an empty cause list.
    EXPECT_EQ(inner.causes().size(), 0u);
}

// Unset and "0" both leave the backtrace "<disabled>"; "1" turns it on. Each case runs in its own
// block so that ScopedEnv restores the variable before the next case.
TEST(Error, BacktraceSwitch) {
    {
        ScopedEnv off("ORBO_BACKTRACE", nullptr);
        EXPECT_EQ(Error("x").backtrace(), "<disabled>");
        EXPECT_EQ(Error("x").backtrace_line(), "<disabled>");
    }
    {
        ScopedEnv on("ORBO_BACKTRACE", "1");
        const Error error = Error("inner").context("outer");
        EXPECT_NE(error.backtrace(), "<disabled>");
        const std::string report = error.report();
        // When on, the backtrace follows the causes after a blank line, and the report ends
        // without a trailing line feed.
        EXPECT_NE(report.find("outer\n\nCaused by:\n    inner\n\nStack backtrace:\n"), std::string::npos);
        EXPECT_NE(report.back(), '\n');
        // backtrace_line() numbers the frames from 0 and joins them with " | ", so the result
        // stays on one line.
        const std::string line = error.backtrace_line();
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_TRUE(line.starts_with("0: ")) << line;
        EXPECT_NE(line.find(" | 1: "), std::string::npos) << line;
    }
    {
        ScopedEnv other("ORBO_BACKTRACE", "0");
        EXPECT_EQ(Error("x").backtrace(), "<disabled>");
    }
}

// The system's text for errno 2, followed by the number in the "(os error N)" form the other tests
// also expect.
TEST(Error, OsErrorText) { EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)"); }

}  // namespace
}  // namespace orbo::util
