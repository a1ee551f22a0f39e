/*
 * Checks Prompter's three interactive prompts, a yes/no confirmation, a list selection and a text
 * entry, by feeding scripted key bytes to a ScriptedTerminal and comparing the exact bytes written
 * back. Each redrawing first returns the cursor to the first row of the previous drawing, so an
 * expected output reads as drawing, redraw, drawing, and ends with the one-line answer. Most cases
 * also check that every scripted byte was consumed, that raw mode was entered once and left, and
 * that no read happened outside raw mode. The k_kinds table runs the not-a-terminal, failure and
 * interrupt checks over all three prompt kinds.
 */
#include "util/prompts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scripted_terminal.hpp"

namespace orbo::util {
namespace {

using orbo::testing::ScriptedTerminal;

// Redraw: back to the first row of the previous drawing, then clear below.
const std::string k_redraw = "\r\x1b[J";
// A drawing of N rows leaves the cursor on its last row, so the move back is N-1 rows; for
// example, the header plus three items is four rows and uses redraw_up(3), while one-row drawings
// use k_redraw with no upward move.
std::string redraw_up(int rows) { return "\r\x1b[" + std::to_string(rows) + "A\x1b[J"; }
const std::string k_hide = "\x1b[?25l";
const std::string k_show = "\x1b[?25h";

// Shared by the select cases; Select.Choices indexes into it by the chosen position to build the
// expected final line.
const std::vector<std::string> k_items{"alpha", "beta", "gamma"};

TEST(Confirm, Answers) {
    struct Case {
        const char* keys;
        bool answer;
        std::string output;
    };
    // In the last case Enter, x, space and an Up arrow all pass without an answer, and an
    // upper-case N answers no, just as Y answers yes.
    const Case cases[] = {
        {"y", true, "Proceed? [y/n] " + k_redraw + "Proceed? yes\n"},
        {"Y", true, "Proceed? [y/n] " + k_redraw + "Proceed? yes\n"},
        {"n", false, "Proceed? [y/n] " + k_redraw + "Proceed? no\n"},
        // No preset answer: Enter and other keys are ignored until y or n.
        {"\rx \x1b[AN", false, "Proceed? [y/n] " + k_redraw + "Proceed? no\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        ScriptedTerminal terminal(c.keys);
        const auto answer = Prompter(terminal).confirm("Proceed?");
        ASSERT_TRUE(answer.has_value()) << answer.error().display();
        EXPECT_EQ(*answer, c.answer);
        EXPECT_EQ(terminal.output(), c.output);
        // Zero unread bytes shows that the prompt read up to and including the answering key.
        EXPECT_EQ(terminal.unread_bytes(), 0u);
        // Raw mode is entered exactly once, is left before returning, and no read ever happens
        // while the terminal is out of raw mode.
        EXPECT_EQ(terminal.raw_mode_entries(), 1);
        EXPECT_FALSE(terminal.in_raw_mode());
        EXPECT_EQ(terminal.reads_outside_raw_mode(), 0);
    }
}

TEST(Confirm, LongPromptWrapsOverSeveralRows) {
    ScriptedTerminal terminal("y");
    // The size is given as rows then columns: 24 rows of 10 columns each.
    terminal.set_size({24, 10});
    // 27 characters on a 10-column terminal take three rows.
    ASSERT_EQ(Prompter(terminal).confirm("A long question here"), true);
    // Three rows leave the cursor two rows below the first one, hence redraw_up(2).
    EXPECT_EQ(terminal.output(), "A long question here [y/n] " + redraw_up(2) + "A long question here yes\n");
}

TEST(Confirm, WideCharactersTakeTwoColumnsEach) {
    ScriptedTerminal terminal("y");
    terminal.set_size({24, 10});
    // Ten wide characters (20 columns) and " [y/n] " take three rows of 10.
    ASSERT_EQ(Prompter(terminal).confirm("日本語日本語日本語日"), true);
    // Width is counted in columns, not bytes: the 30 bytes of the question plus 7 would need four
    // rows and redraw_up(3), but 20 columns plus 7 need three rows and redraw_up(2).
    EXPECT_EQ(terminal.output(), "日本語日本語日本語日 [y/n] " + redraw_up(2) + "日本語日本語日本語日 yes\n");
}

TEST(Select, Choices) {
    struct Case {
        const char* name;
        std::optional<std::size_t> preselected;
        const char* keys;
        std::size_t chosen;
    };
    // "j" and "k" move like Down and Up, and a space picks the mark like Enter. Down from 0 three
    // times gives 1, 2, 0. Tab, Tab from 1 gives 2 then 0, and BackTab then gives 2. In "no way
    // out", q, Escape, Left, Right, space and Enter all leave the unmarked menu open until j marks
    // item 0. A preselection of 5 is beyond the three items, so the menu starts unmarked.
    const Case cases[] = {
        {"preselected first", 0, "\r", 0},
        {"preselected last", 2, " ", 2},
        {"enter ignored until moved", std::nullopt, "\r\x1b[B\r", 0},
        {"up from nothing goes to the last", std::nullopt, "k\r", 2},
        {"down wraps around", 0, "jjj\r", 0},
        {"up wraps around", 0, "\x1b[A\r", 2},
        {"tab and back tab", 1, "\t\t\x1b[Z\r", 2},
        {"no way out", std::nullopt, "q\x1b\x1b[D\x1b[C \rj\r", 0},
        {"out-of-range preselection is none", 5, "\rj\r", 0},
        {"application-mode arrows", 0, "\x1bOB\r", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal(c.keys);
        const auto chosen = Prompter(terminal).select("Pick", k_items, c.preselected);
        ASSERT_TRUE(chosen.has_value()) << chosen.error().display();
        EXPECT_EQ(*chosen, c.chosen);
        EXPECT_EQ(terminal.unread_bytes(), 0u);
        EXPECT_FALSE(terminal.in_raw_mode());
        EXPECT_EQ(terminal.reads_outside_raw_mode(), 0);
        // The menu collapses to "Pick: <item>" on one line, and the cursor is shown again only
        // after that line.
        const std::string final_line = "Pick: " + k_items[c.chosen] + "\n" + k_show;
        EXPECT_TRUE(terminal.output().ends_with(final_line)) << terminal.output();
        // The cursor is hidden before the first drawing.
        EXPECT_TRUE(terminal.output().starts_with(k_hide));
    }
}

// With no preselection the first drawing has no marker. The header plus three items span four
// rows, so each redraw goes up three; the first Down marks alpha, and Enter picks it.
TEST(Select, Rendering) {
    ScriptedTerminal terminal("j\r");
    ASSERT_EQ(Prompter(terminal).select("Pick", k_items, std::nullopt), 0u);
    EXPECT_EQ(terminal.output(), k_hide + "Pick:\n  alpha\n  beta\n  gamma" +  //
                                     redraw_up(3) + "Pick:\n> alpha\n  beta\n  gamma" +  //
                                     redraw_up(3) + "Pick: alpha\n" + k_show);
}

// A 3-row terminal fits the header and two items. Up from a wraps to e, so the visible window
// scrolls to show d and e, with e marked.
TEST(Select, TallListScrollsWithTheMarkedItem) {
    ScriptedTerminal terminal("\x1b[A\r");
    terminal.set_size({3, 80});
    ASSERT_EQ(Prompter(terminal).select("Pick", {"a", "b", "c", "d", "e"}, 0), 4u);
    EXPECT_EQ(terminal.output(), k_hide + "Pick:\n> a\n  b" +  //
                                     redraw_up(2) + "Pick:\n  d\n> e" +  //
                                     redraw_up(2) + "Pick: e\n" + k_show);
}

// The escape byte, the newline and the invalid 0xff byte each become U+FFFD, so the item stays on
// one row (redraw_up(1)).
TEST(Select, ControlCharactersInItemsAreNotSentToTheTerminal) {
    ScriptedTerminal terminal("\r");
    ASSERT_EQ(Prompter(terminal).select("Pick", {"evil\x1b[2Jname\nnext\xff"}, 0), 0u);
    EXPECT_EQ(terminal.output(), k_hide + "Pick:\n> evil\uFFFD[2Jname\uFFFDnext\uFFFD" + redraw_up(1) +
                                     "Pick: evil\uFFFD[2Jname\uFFFDnext\uFFFD\n" + k_show);
}

// "taken as typed" shows spaces are not trimmed. In the backspace case, "ab" loses b, then the
// two-byte é is removed whole, and c follows, giving "ac". Backspace on empty input does nothing,
// and Enter on empty input is refused when there is no default. Arrows, Tab and Ctrl-A are dropped
// from the text.
TEST(Text, Answers) {
    struct Case {
        const char* name;
        std::optional<const char*> default_answer;
        const char* keys;
        std::string answer;
    };
    const Case cases[] = {
        {"default taken", "http://localhost:50051", "\r", "http://localhost:50051"},
        {"typed over default", "http://localhost:50051", "https://api.example\r", "https://api.example"},
        {"taken as typed", "x", "  a b  \r", "  a b  "},
        {"backspace removes whole characters", "x",
         "ab\x7f\xc3\xa9\x7f"
         "c\r",
         "ac"},
        {"backspace on empty", "x", "\x7f\x08y\r", "y"},
        {"empty refused until answered", std::nullopt, "\r\rspace one\r", "space one"},
        {"control keys ignored", std::nullopt, "a\x1b[A\tb\x01\r", "ab"},
        {"unicode kept", std::nullopt, "\xe2\x9c\x93 ok\r", "\u2713 ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal(c.keys);
        Prompter prompter(terminal);
        // A case with a default goes to text_with_default; one without goes to text_required.
        const auto answer = c.default_answer ? prompter.text_with_default("Enter", *c.default_answer)
                                             : prompter.text_required("Enter");
        ASSERT_TRUE(answer.has_value()) << answer.error().display();
        EXPECT_EQ(*answer, c.answer);
        EXPECT_EQ(terminal.unread_bytes(), 0u);
        EXPECT_FALSE(terminal.in_raw_mode());
        // The final line drops the bracketed default and shows only the answer.
        EXPECT_TRUE(terminal.output().ends_with(k_redraw + "Enter: " + c.answer + "\n")) << terminal.output();
    }
}

// The default appears in brackets while asking, and Enter alone takes it.
TEST(Text, Rendering) {
    {
        ScriptedTerminal terminal("\r");
        ASSERT_EQ(Prompter(terminal).text_with_default("Enter frontend URL", "http://localhost:3000"),
                  "http://localhost:3000");
        EXPECT_EQ(terminal.output(), "Enter frontend URL [http://localhost:3000]: " + k_redraw +
                                         "Enter frontend URL: http://localhost:3000\n");
    }
    {
        ScriptedTerminal terminal("\rx\r");
        ASSERT_EQ(Prompter(terminal).text_required("Name"), "x");
        // Each key gets its own redraw: the refused empty Enter redraws "Name: ", typing x redraws
        // "Name: x", and the final Enter writes the answer with a newline.
        EXPECT_EQ(terminal.output(), "Name: " + k_redraw + "Name: " + k_redraw + "Name: x" + k_redraw + "Name: x\n");
    }
}

// Runs one kind of prompt and gives its error, if it failed.
using Run = std::function<std::optional<PromptError>(Prompter&)>;

// Turns a prompt's typed result into an optional error, so prompts with different answer types fit
// the one Run signature.
template <class T>
std::optional<PromptError> failure(const PromptResult<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

struct Kind {
    const char* name;
    Run run;
};

const Kind k_kinds[] = {
    {"confirm", [](Prompter& p) { return failure(p.confirm("Q")); }},
    {"select", [](Prompter& p) { return failure(p.select("Q", k_items, 0)); }},
    {"text", [](Prompter& p) { return failure(p.text_required("Q")); }},
};

// The second constructor argument marks the terminal as not a terminal. Each prompt then fails
// with Io before writing or entering raw mode, and both scripted bytes stay unread.
TEST(Prompts, NotATerminalAsksNothing) {
    for (const auto& kind : k_kinds) {
        SCOPED_TRACE(kind.name);
        ScriptedTerminal terminal("y\r", false);
        Prompter prompter(terminal);
        const auto result = kind.run(prompter);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->kind(), PromptError::Kind::Io);
        EXPECT_EQ(result->display(), "IO error: not a terminal");
        EXPECT_EQ(result->to_error().message(), "IO error: not a terminal");
        EXPECT_EQ(terminal.output(), "");
        EXPECT_EQ(terminal.raw_mode_entries(), 0);
        EXPECT_EQ(terminal.unread_bytes(), 2u);
    }
}

// Each failure is set up before the prompt runs. fail_writes_after(0) breaks the first write and
// fail_writes_after(1) the second. In "read fails" the script holds only "j", so the prompt reads
// past its end. Whatever step fails, raw mode must be off afterwards.
TEST(Prompts, TerminalFailuresRestoreTheTerminal) {
    struct Failure {
        const char* name;
        const char* keys;
        std::function<void(ScriptedTerminal&)> arrange;
        std::string display;
    };
    const Failure failures[] = {
        {"raw mode refused", "jy",
         [](ScriptedTerminal& t) { t.fail_raw_mode("Inappropriate ioctl for device (os error 25)"); },
         "IO error: Inappropriate ioctl for device (os error 25)"},
        {"first write fails", "jy", [](ScriptedTerminal& t) { t.fail_writes_after(0, "Broken pipe (os error 32)"); },
         "IO error: Broken pipe (os error 32)"},
        {"later write fails", "jy",
         [](ScriptedTerminal& t) { t.fail_writes_after(1, "Input/output error (os error 5)"); },
         "IO error: Input/output error (os error 5)"},
        {"read fails", "j", [](ScriptedTerminal&) {}, "IO error: script ended"},
    };
    for (const auto& kind : k_kinds) {
        for (const auto& failure : failures) {
            SCOPED_TRACE(std::string(kind.name) + ": " + failure.name);
            // "j" moves the menu and types into the text; the confirmation ignores it.
            ScriptedTerminal terminal(failure.keys);
            failure.arrange(terminal);
            Prompter prompter(terminal);
            const auto result = kind.run(prompter);
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->kind(), PromptError::Kind::Io);
            EXPECT_EQ(result->display(), failure.display);
            EXPECT_FALSE(terminal.in_raw_mode());
        }
    }
}

// The prompt reads "j", stops at the Ctrl-C byte and cancels the token, leaving "y\r" (2 bytes)
// unread.
TEST(Prompts, CtrlCInterruptsAndCancelsTheToken) {
    for (const auto& kind : k_kinds) {
        SCOPED_TRACE(kind.name);
        ScriptedTerminal terminal("j\x03y\r");
        CancelToken token;
        Prompter prompter(terminal, token);
        const auto result = kind.run(prompter);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->kind(), PromptError::Kind::Interrupted);
        EXPECT_EQ(result->display(), "IO error: interrupted");
        EXPECT_TRUE(token.cancelled());
        EXPECT_FALSE(terminal.in_raw_mode());
        EXPECT_EQ(terminal.unread_bytes(), 2u);
        // The drawing stays; the cursor is left on a fresh line (and shown again).
        const std::string& out = terminal.output();
        EXPECT_TRUE(out.ends_with("\n") || out.ends_with("\n" + k_show)) << out;
        // Hiding and showing the cursor occur together or not at all, so an interrupted menu still
        // shows the cursor again.
        EXPECT_EQ(out.find(k_hide) == std::string::npos, out.find(k_show) == std::string::npos);
    }
}

// The token is cancelled before the prompt starts, so each kind returns Interrupted instead of
// reading the answer.
TEST(Prompts, CancelledTokenInterrupts) {
    for (const auto& kind : k_kinds) {
        SCOPED_TRACE(kind.name);
        ScriptedTerminal terminal("y\r");
        CancelToken token;
        token.cancel();
        Prompter prompter(terminal, token);
        const auto result = kind.run(prompter);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->kind(), PromptError::Kind::Interrupted);
        EXPECT_FALSE(terminal.in_raw_mode());
    }
}

// An empty list fails with Io before anything is written.
TEST(Select, EmptyListIsAnError) {
    ScriptedTerminal terminal("\r");
    const auto result = Prompter(terminal).select("Pick", {}, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "IO error: no items to choose from");
    EXPECT_EQ(terminal.output(), "");
}

}  // namespace
}  // namespace orbo::util
