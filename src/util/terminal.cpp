/*
 * Puts the input descriptor in raw mode, saving its settings for leave_raw_mode, and reads keys:
 * bytes gather in m_pending and decode_key takes one key off the front. When decode_key answers
 * with length 0, the key is incomplete. read_key then waits briefly for more bytes and, if none
 * come, decodes with MoreInput::None, which always takes at least one byte. Input is standard
 * input when that is a terminal, otherwise /dev/tty opened on first use.
 */
#include "util/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace orbo::util {
namespace {

using Code = Key::Code;

// How long the rest of an escape sequence may take to arrive before a lone
// ESC is taken as the Escape key; terminals send a sequence in one write.
constexpr int k_sequence_wait_ms = 30;

std::size_t utf8_length(unsigned char lead) {
    // Only valid UTF-8 lead bytes give a length; 0xC0, 0xC1, 0xF5 and above, and continuation
    // bytes all give 0.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `bytes` is the beginning of a multi-byte character still missing
// its last bytes.
bool cut_short_utf8(std::string_view bytes) {
    const std::size_t expected = utf8_length(static_cast<unsigned char>(bytes[0]));
    // 0xE2 0x82 is cut short, awaiting a third byte; 0xE2 0x41 is not, as 0x41 is no continuation
    // byte.
    if (expected == 0 || bytes.size() >= expected) return false;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80 || b > 0xBF) return false;
    }
    return true;
}

Key final_byte_key(char final, std::string_view params) {
    switch (final) {
        case 'A': return Key::of(Code::Up);
        case 'B': return Key::of(Code::Down);
        case 'C': return Key::of(Code::Right);
        case 'D': return Key::of(Code::Left);
        case 'H': return Key::of(Code::Home);
        case 'F': return Key::of(Code::End);
        case 'Z': return Key::of(Code::BackTab);
        case '~':
            if (params == "1" || params == "7") return Key::of(Code::Home);
            if (params == "4" || params == "8") return Key::of(Code::End);
            return Key::of(Code::Unknown);
        default: return Key::of(Code::Unknown);
    }
}

DecodedKey decode_escape(std::string_view bytes, MoreInput more) {
    const bool wait = more == MoreInput::MayFollow;
    // A lone ESC may begin a sequence still arriving, so while more may come it asks for more with
    // length 0.
    if (bytes.size() == 1) return wait ? DecodedKey{{}, 0} : DecodedKey{Key::of(Code::Escape), 1};
    if (bytes[1] == '[') {
        for (std::size_t i = 2; i < bytes.size(); ++i) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            // The first byte in 0x40–0x7E ends the sequence, and the bytes between are its
            // parameters: ESC [ 1 ~ gives "1", Home and length 4.
            if (c >= 0x40 && c <= 0x7E) return {final_byte_key(bytes[i], bytes.substr(2, i - 2)), i + 1};
        }
        // Unterminated with nothing more to come: all buffered bytes go as one Unknown key.
        return wait ? DecodedKey{{}, 0} : DecodedKey{Key::of(Code::Unknown), bytes.size()};
    }
    if (bytes[1] == 'O') {
        if (bytes.size() < 3) return wait ? DecodedKey{{}, 0} : DecodedKey{Key::of(Code::Unknown), 2};
        return {final_byte_key(bytes[2], {}), 3};
    }
    // ESC before an ordinary key (Alt held down): the key follows on its own.
    return {Key::of(Code::Escape), 1};
}

}  // namespace

DecodedKey decode_key(std::string_view bytes, MoreInput more) {
    const auto first = static_cast<unsigned char>(bytes[0]);
    switch (first) {
        case '\r':
        // Raw mode clears ICRNL, so Enter may come as CR or LF.
        case '\n': return {Key::of(Code::Enter), 1};
        case 0x7F:
        case 0x08: return {Key::of(Code::Backspace), 1};
        case 0x03: return {Key::of(Code::Interrupt), 1};
        case '\t': return {Key::of(Code::Tab), 1};
        case 0x1B: return decode_escape(bytes, more);
        default: break;
    }
    if (first < 0x20) return {Key::of(Code::Unknown), 1};
    if (first < 0x80) return {Key::character(bytes.substr(0, 1)), 1};
    const auto decoded = text::decode_one(bytes);
    if (decoded.length > 0) {
        // C1 control characters are consumed whole as Unknown, so they never reach typed text.
        if (decoded.code_point >= 0x80 && decoded.code_point < 0xA0) return {Key::of(Code::Unknown), decoded.length};
        return {Key::character(bytes.substr(0, decoded.length)), decoded.length};
    }
    // An incomplete character waits only while more may come; otherwise one byte is skipped as
    // Unknown and decoding goes on from the next.
    if (more == MoreInput::MayFollow && cut_short_utf8(bytes)) return {{}, 0};
    return {Key::of(Code::Unknown), 1};
}

struct PosixTerminal::SavedMode {
    int fd;
    termios mode;
};

std::unique_ptr<PosixTerminal> PosixTerminal::standard_error() {
    // Input is -1 when standard input is no terminal, which makes input_fd open /dev/tty.
    return std::make_unique<PosixTerminal>(::isatty(STDIN_FILENO) == 1 ? STDIN_FILENO : -1, STDERR_FILENO);
}

PosixTerminal::PosixTerminal(int input_fd, int output_fd) : m_input_fd(input_fd), m_output_fd(output_fd) {}

PosixTerminal::~PosixTerminal() { leave_raw_mode(); }

bool PosixTerminal::is_terminal() { return ::isatty(m_output_fd) == 1; }

Result<int> PosixTerminal::input_fd() {
    if (m_input_fd >= 0) return m_input_fd;
    if (!m_owned_fd.valid()) {
        m_owned_fd.reset(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!m_owned_fd.valid()) return std::unexpected(os_error(errno));
    }
    return m_owned_fd.get();
}

Status PosixTerminal::enter_raw_mode() {
    // A second call keeps the first saved settings, so leaving restores those from before raw
    // mode.
    if (m_saved) return {};
    const auto fd = input_fd();
    if (!fd) return std::unexpected(fd.error());
    termios mode{};
    if (::tcgetattr(*fd, &mode) != 0) return std::unexpected(os_error(errno));
    termios raw = mode;
    // Keys one at a time and unechoed; Ctrl-C, Ctrl-Z and flow control arrive
    // as bytes so the prompt can end itself (and restore these settings)
    // instead of leaving the terminal in this mode.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW keeps keys typed ahead of the prompt.
    if (::tcsetattr(*fd, TCSANOW, &raw) != 0) return std::unexpected(os_error(errno));
    m_saved = std::make_unique<SavedMode>(SavedMode{*fd, mode});
    return {};
}

void PosixTerminal::leave_raw_mode() {
    if (!m_saved) return;
    // Retries only while signals interrupt tcsetattr; the saved settings are dropped either way.
    while (::tcsetattr(m_saved->fd, TCSANOW, &m_saved->mode) != 0 && errno == EINTR) {}
    m_saved.reset();
}

Status PosixTerminal::write(std::string_view bytes) { return write_all(m_output_fd, bytes); }

Result<bool> PosixTerminal::fill(int fd, int timeout_ms) {
    pollfd wanted{fd, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, timeout_ms);
    if (ready < 0) {
        // A signal counts as no input, like a timeout.
        if (errno == EINTR) return false;
        return std::unexpected(os_error(errno));
    }
    if (ready == 0) return false;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return false;
        return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(Error("the terminal closed its input"));
    m_pending.append(buffer, static_cast<std::size_t>(n));
    return true;
}

Result<Key> PosixTerminal::read_key(const CancelToken& cancel) {
    const auto fd = input_fd();
    if (!fd) return std::unexpected(fd.error());
    for (;;) {
        if (!m_pending.empty()) {
            auto decoded = decode_key(m_pending, MoreInput::MayFollow);
            // Incomplete key: wait up to k_sequence_wait_ms for more bytes, and decode again from
            // the top if any came.
            if (decoded.length == 0) {
                const auto more = fill(*fd, k_sequence_wait_ms);
                if (!more) return std::unexpected(more.error());
                if (*more) continue;
                // Nothing came in time: decode without waiting, so a lone ESC becomes Escape.
                decoded = decode_key(m_pending, MoreInput::None);
            }
            m_pending.erase(0, decoded.length);
            return std::move(decoded.key);
        }
        // Cancellation is checked only with nothing buffered, so bytes already buffered are
        // decoded first; polling in steps of the token's interval bounds how late it is seen.
        if (cancel.cancelled()) return Key::of(Code::Interrupt);
        const auto got = fill(*fd, static_cast<int>(CancelToken::k_poll_interval.count()));
        if (!got) return std::unexpected(got.error());
    }
}

std::optional<TerminalSize> PosixTerminal::size() {
    winsize window{};
    // A zero row or column count means unknown, so callers never divide by zero columns.
    if (::ioctl(m_output_fd, TIOCGWINSZ, &window) != 0 || window.ws_row == 0 || window.ws_col == 0) return std::nullopt;
    return TerminalSize{window.ws_row, window.ws_col};
}

}  // namespace orbo::util
