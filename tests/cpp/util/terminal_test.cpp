/*
 * Tests key decoding and PosixTerminal. DecodeKey.Table passes byte strings to decode_key with a
 * flag telling whether more input may still arrive, and checks the key found and the bytes it
 * used, where a length of 0 means "wait for more". The PosixTerminal tests run a prompt on a
 * worker thread over a pseudo-terminal's slave, type on the other side, wait for the expected
 * output, and finally compare the terminal mode with the one captured before.
 */
#include "util/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "support/pty.hpp"
#include "util/prompts.hpp"

namespace orbo::util {
namespace {

using Code = Key::Code;
using testing::Pty;
using namespace std::chrono_literals;

TEST(DecodeKey, Table) {
    struct Case {
        const char* bytes;
        MoreInput more;
        Key key;
        std::size_t length;
    };
    const auto none = MoreInput::None;
    const auto more = MoreInput::MayFollow;
    // A lone escape is the Escape key when nothing more can come, but waits (length 0) when more
    // may follow. "\x1bj" is Escape of length 1 even then, because j does not continue a sequence.
    // An unfinished "\x1b[1;" waits, or becomes one Unknown of 4 bytes. A modifier such as ";5"
    // still gives Up. A cut-short UTF-8 character waits or yields a one-byte Unknown, and a
    // two-byte control character is Unknown of length 2.
    const Case cases[] = {
        {"ab", none, Key::character("a"), 1},
        {"\r", none, Key::of(Code::Enter), 1},
        {"\n", none, Key::of(Code::Enter), 1},
        {"\x7f", none, Key::of(Code::Backspace), 1},
        {"\x08", none, Key::of(Code::Backspace), 1},
        {"\x03", none, Key::of(Code::Interrupt), 1},
        {"\t", none, Key::of(Code::Tab), 1},
        {"\x01", none, Key::of(Code::Unknown), 1},
        {"\x1b[A", none, Key::of(Code::Up), 3},
        {"\x1b[B", none, Key::of(Code::Down), 3},
        {"\x1b[C", none, Key::of(Code::Right), 3},
        {"\x1b[Dx", none, Key::of(Code::Left), 3},
        {"\x1bOA", none, Key::of(Code::Up), 3},
        {"\x1bOB", none, Key::of(Code::Down), 3},
        {"\x1b[H", none, Key::of(Code::Home), 3},
        {"\x1b[F", none, Key::of(Code::End), 3},
        {"\x1b[1~", none, Key::of(Code::Home), 4},
        {"\x1b[4~", none, Key::of(Code::End), 4},
        {"\x1b[Z", none, Key::of(Code::BackTab), 3},
        {"\x1b[1;5A", none, Key::of(Code::Up), 6},
        {"\x1b[3~", none, Key::of(Code::Unknown), 4},
        {"\x1b", none, Key::of(Code::Escape), 1},
        {"\x1b", more, Key{}, 0},
        {"\x1b[1;", more, Key{}, 0},
        {"\x1b[1;", none, Key::of(Code::Unknown), 4},
        {"\x1bO", more, Key{}, 0},
        {"\x1bj", more, Key::of(Code::Escape), 1},
        {"\xc3\xa9z", none, Key::character("\xc3\xa9"), 2},
        {"\xe2\x9c\x93", none, Key::character("\u2713"), 3},
        {"\xe2\x9c", more, Key{}, 0},
        {"\xe2\x9c", none, Key::of(Code::Unknown), 1},
        {"\xe2z", more, Key::of(Code::Unknown), 1},
        {"\xff", more, Key::of(Code::Unknown), 1},
        {"\xc2\x85", none, Key::of(Code::Unknown), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
        const auto decoded = decode_key(c.bytes, c.more);
        EXPECT_EQ(decoded.length, c.length);
        // With length 0 no key was decoded, so the key is compared only when bytes were used.
        if (c.length > 0) {
            EXPECT_EQ(decoded.key, c.key);
        }
    }
}

// Compares the flags that raw mode changes, plus the read settings, to show the prompt restored
// the terminal.
void expect_same_mode(const termios& a, const termios& b) {
    EXPECT_EQ(a.c_lflag, b.c_lflag);
    EXPECT_EQ(a.c_iflag, b.c_iflag);
    EXPECT_EQ(a.c_cc[VMIN], b.c_cc[VMIN]);
    EXPECT_EQ(a.c_cc[VTIME], b.c_cc[VTIME]);
}

// Raw here means canonical input, echo and signal keys are all off.
bool is_raw(const termios& mode) { return (mode.c_lflag & (ICANON | ECHO | ISIG)) == 0; }

TEST(PosixTerminal, ConfirmThroughAPseudoTerminal) {
    Pty pty;
    const termios before = pty.mode();
    ASSERT_FALSE(is_raw(before));
    PosixTerminal terminal(pty.slave(), pty.slave());
    // The prompt runs on its own thread so this thread can type while it blocks on reading.
    auto answer = std::async(std::launch::async, [&terminal] { return Prompter(terminal).confirm("Go on?"); });

    ASSERT_TRUE(pty.wait_for("Go on? [y/n] "));
    EXPECT_TRUE(is_raw(pty.mode()));
    // "x" and Enter are ignored by the confirmation, so only the later "y" answers.
    pty.type("x\r");
    pty.type("y");
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    const auto result = answer.get();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(*result);
    EXPECT_TRUE(pty.wait_for("Go on? yes\r\n"));
    // Nothing typed was echoed by the terminal itself.
    EXPECT_EQ(pty.seen().find('x'), std::string::npos);
    expect_same_mode(pty.mode(), before);
}

TEST(PosixTerminal, SelectWithArrowKeys) {
    Pty pty;
    const termios before = pty.mode();
    PosixTerminal terminal(pty.slave(), pty.slave());
    auto chosen = std::async(std::launch::async, [&terminal] {
        return Prompter(terminal).select("Choose your default space", {"first", "second", "third"}, std::nullopt);
    });

    ASSERT_TRUE(pty.wait_for("  third"));
    // An Enter with nothing marked is ignored; the first Down then marks "first" and the second
    // marks "second".
    pty.type("\r");  // nothing marked yet: ignored
    pty.type("\x1b[B");
    ASSERT_TRUE(pty.wait_for("> first"));
    pty.type("\x1b[B\r");
    ASSERT_EQ(chosen.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(chosen.get(), 1u);
    EXPECT_TRUE(pty.wait_for("Choose your default space: second\r\n\x1b[?25h"));
    expect_same_mode(pty.mode(), before);
}

TEST(PosixTerminal, CtrlCEndsThePromptAndRestoresTheTerminal) {
    Pty pty;
    const termios before = pty.mode();
    PosixTerminal terminal(pty.slave(), pty.slave());
    CancelToken token;
    auto answer = std::async(std::launch::async, [&terminal, &token] {
        return Prompter(terminal, token).text_with_default("Enter controlplane URL", "http://localhost:50051");
    });

    ASSERT_TRUE(pty.wait_for("Enter controlplane URL [http://localhost:50051]: "));
    // With signal keys off, the Ctrl-C byte reaches the prompt as input, and the prompt itself
    // ends the read and cancels the token.
    pty.type("abc\x03");
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    const auto result = answer.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), PromptError::Kind::Interrupted);
    EXPECT_TRUE(token.cancelled());
    expect_same_mode(pty.mode(), before);
}

TEST(PosixTerminal, CancellationFromElsewhereEndsTheWait) {
    Pty pty;
    const termios before = pty.mode();
    PosixTerminal terminal(pty.slave(), pty.slave());
    CancelToken token;
    auto answer = std::async(std::launch::async,
                             [&terminal, &token] { return Prompter(terminal, token).confirm("Wait?"); });

    ASSERT_TRUE(pty.wait_for("Wait? [y/n] "));
    // Cancelling from this thread while the prompt blocks in a read must end the wait within five
    // seconds.
    token.cancel();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    const auto result = answer.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), PromptError::Kind::Interrupted);
    expect_same_mode(pty.mode(), before);
}

TEST(PosixTerminal, PipeIsNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        PosixTerminal terminal(fds[0], fds[1]);
        // A pipe end reports that it is not a terminal, so the confirmation fails before asking.
        EXPECT_FALSE(terminal.is_terminal());
        const auto result = Prompter(terminal).confirm("Would you like to override it?");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), "IO error: not a terminal");
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace orbo::util
