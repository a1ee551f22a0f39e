#pragma once
// The interactive terminal that prompts talk to: keys in, bytes out, and the
// raw mode in which keys arrive one by one without echo. An interface so that
// prompts can be driven by scripted keys in tests.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/cancel.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace orbo::util {

struct Key {
    enum class Code {
        Char,       // a printable character, in `text` (UTF-8)
        Enter,
        Backspace,
        Tab,
        BackTab,
        Up,
        Down,
        Left,
        Right,
        Home,
        End,
        Escape,
        Interrupt,  // Ctrl-C, or the waiter's cancel token fired
        Unknown,    // any other control key or sequence
    };
    Code code = Code::Unknown;
    std::string text;

    static Key of(Code code) { return Key{code, {}}; }
    static Key character(std::string_view utf8) { return Key{Code::Char, std::string(utf8)}; }
    friend bool operator==(const Key&, const Key&) = default;
};

// Whether more bytes may still arrive after the ones handed to `decode_key`.
enum class MoreInput { MayFollow, None };

struct DecodedKey {
    Key key;
    std::size_t length;  // bytes used; 0: a sequence has begun and needs more bytes
};

// Decodes the first key of `bytes` (not empty) as a terminal in raw mode
// sends it. A lone ESC, or a sequence cut short, needs `MoreInput::None` to be
// taken as it stands.
DecodedKey decode_key(std::string_view bytes, MoreInput more);

struct TerminalSize {
    unsigned rows;
    unsigned columns;
};

class Terminal {
public:
    virtual ~Terminal() = default;
    // Whether the output side is an interactive terminal.
    virtual bool is_terminal() = 0;
    // Keys arrive one by one, unechoed, with Ctrl-C as a key of its own.
    virtual Status enter_raw_mode() = 0;
    // Restores the settings that `enter_raw_mode` found.
    virtual void leave_raw_mode() = 0;
    // Writes all of `bytes`.
    virtual Status write(std::string_view bytes) = 0;
    // Waits for the next key. A cancelled `cancel` gives `Key::Code::Interrupt`.
    virtual Result<Key> read_key(const CancelToken& cancel) = 0;
    // The window size when it is known.
    virtual std::optional<TerminalSize> size() { return std::nullopt; }
};

// The process's terminal: output on a descriptor (standard error for the
// prompts), keys from another (standard input when it is a terminal, else
// the controlling terminal).
class PosixTerminal final : public Terminal {
public:
    // Output on standard error; keys from standard input when it is a
    // terminal, otherwise from /dev/tty (opened when first needed).
    static std::unique_ptr<PosixTerminal> standard_error();
    // Keys from `input_fd`, output on `output_fd`; neither is closed.
    PosixTerminal(int input_fd, int output_fd);
    PosixTerminal(const PosixTerminal&) = delete;
    PosixTerminal& operator=(const PosixTerminal&) = delete;
    ~PosixTerminal() override;

    bool is_terminal() override;
    Status enter_raw_mode() override;
    void leave_raw_mode() override;
    Status write(std::string_view bytes) override;
    Result<Key> read_key(const CancelToken& cancel) override;
    std::optional<TerminalSize> size() override;

private:
    struct SavedMode;
    Result<int> input_fd();
    // Waits up to `timeout_ms` for bytes and appends them to m_pending; false
    // when none came in time (or a signal interrupted the wait).
    Result<bool> fill(int fd, int timeout_ms);

    int m_input_fd;
    int m_output_fd;
    Fd m_owned_fd;  // /dev/tty, when opened here
    std::unique_ptr<SavedMode> m_saved;
    std::string m_pending;
};

}  // namespace orbo::util
