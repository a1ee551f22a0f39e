/*
 * Implements the three prompts on a Terminal through a local Session, which holds raw mode, the
 * hidden cursor and the redraw state for one prompt. Each prompt passes its texts through
 * printable, starts a Session and draws. It then reads keys and redraws until it has an answer,
 * which finish draws as the last line. Any failing step returns at once through ORBO_TRY, and the
 * Session's destructor shows the cursor and leaves raw mode on every way out.
 */
#include "util/prompts.hpp"

#include <fmt/format.h>

#include "util/display_width.hpp"
#include "util/text.hpp"

namespace orbo::util {
namespace {

using Code = Key::Code;

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view k_hide_cursor = "\x1b[?25l";
constexpr std::string_view k_show_cursor = "\x1b[?25h";

// Texts drawn on the terminal may come from the network (organization and
// space names): control characters are replaced so that they can neither
// drive the terminal nor break the line count that redrawing relies on.
std::string printable(std::string_view raw) {
    const std::string valid = text::lossy_utf8(raw);
    std::string out;
    out.reserve(valid.size());
    std::string_view rest = valid;
    while (!rest.empty()) {
        const auto decoded = text::decode_one(rest);
        const char32_t cp = decoded.code_point;
        // C0 controls, DEL and the C1 range 0x80–0x9F each become U+FFFD: "a\tb" becomes a,
        // U+FFFD, b, so a tab can neither move the cursor nor upset the width count.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            out += k_replacement;
        } else {
            out.append(rest.substr(0, decoded.length));
        }
        rest.remove_prefix(decoded.length);
    }
    return out;
}

// Columns, not characters: a wide character (CJK, most emoji) takes two,
// and redrawing must go back over every row the text wrapped onto.
std::size_t width(std::string_view line) { return text::display_width(line); }

void pop_character(std::string& typed) {
    while (!typed.empty() && (static_cast<unsigned char>(typed.back()) & 0xC0) == 0x80) typed.pop_back();
    if (!typed.empty()) typed.pop_back();
}

enum class Cursor { Shown, Hidden };

// One prompt's hold on the terminal: raw mode, the cursor, and the lines
// drawn so far, which each redraw replaces. Leaving restores the terminal
// whatever way the prompt ends.
class Session {
public:
    Session(Terminal& terminal, const CancelToken& cancel) : m_terminal(terminal), m_cancel(cancel) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // The cursor is shown before raw mode is left, the reverse of start.
    ~Session() {
        if (m_cursor_hidden) (void)m_terminal.write(k_show_cursor);
        if (m_raw) m_terminal.leave_raw_mode();
    }

    PromptResult<void> start(Cursor cursor) {
        // The check comes first, so nothing is changed on a stream that is no terminal.
        if (!m_terminal.is_terminal()) return std::unexpected(PromptError::io("not a terminal"));
        if (auto raw = m_terminal.enter_raw_mode(); !raw)
            return std::unexpected(PromptError::io(raw.error().message()));
        // Set only after raw mode was entered, so the destructor leaves only a mode this session
        // entered.
        m_raw = true;
        if (cursor == Cursor::Hidden) {
            m_cursor_hidden = true;
            return write(k_hide_cursor);
        }
        return {};
    }

    // Replaces what this prompt drew before with `text`; the cursor ends
    // after its last character.
    PromptResult<void> draw(std::string_view text) {
        std::string out;
        // From the second draw on, the carriage return and the move up by m_rows_above rows reach
        // the first row drawn before, and the clear wipes everything from there down.
        if (m_drawn) {
            out += '\r';
            if (m_rows_above > 0) out += fmt::format("\x1b[{}A", m_rows_above);
            out += "\x1b[J";
        }
        out += text;
        m_drawn = true;
        // A 100-column label on an 80-column terminal takes 2 rows, so the next draw moves up 1.
        m_rows_above = rows(text) - 1;
        return write(out);
    }

    // Replaces the prompt with its answer line.
    PromptResult<void> finish(std::string_view line) { return draw(std::string(line) + "\n"); }

    // The next key. Ctrl-C (or the token) ends the prompt as interrupted,
    // leaving the drawing in place and the cursor on a fresh line.
    PromptResult<Key> read() {
        auto key = m_terminal.read_key(m_cancel);
        if (!key) {
            // A failed read still puts the cursor on a new line below the drawing.
            abandon();
            return std::unexpected(PromptError::io(key.error().message()));
        }
        if (key->code == Code::Interrupt) {
            m_cancel.cancel();
            abandon();
            return std::unexpected(PromptError::interrupted());
        }
        return std::move(*key);
    }

private:
    PromptResult<void> write(std::string_view bytes) {
        if (auto written = m_terminal.write(bytes); !written) {
            return std::unexpected(PromptError::io(written.error().message()));
        }
        return {};
    }

    void abandon() {
        if (m_drawn) (void)m_terminal.write("\n");
    }

    std::size_t rows(std::string_view text) {
        const auto size = m_terminal.size();
        std::size_t total = 0;
        for (;;) {
            const auto end = text.find('\n');
            const std::size_t w = width(text.substr(0, end));
            // Each line takes its width divided by the columns, rounded up, and at least one row;
            // with no known size, each line counts as one.
            total += (size && w > 0) ? (w + size->columns - 1) / size->columns : 1;
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
        return total;
    }

    Terminal& m_terminal;
    const CancelToken& m_cancel;
    bool m_raw = false;
    bool m_cursor_hidden = false;
    bool m_drawn = false;
    std::size_t m_rows_above = 0;
};

// Returns the error of a failed expected from the enclosing prompt; the Session there is still
// destroyed, so the terminal is restored.
#define ORBO_TRY(expr)                                        \
    do {                                                      \
        if (auto done_ = (expr); !done_) {                    \
            return std::unexpected(std::move(done_.error())); \
        }                                                     \
    } while (false)

}  // namespace

PromptResult<bool> Prompter::confirm(std::string_view prompt_text) {
    const std::string prompt = printable(prompt_text);
    Session session(m_terminal, m_cancel);
    ORBO_TRY(session.start(Cursor::Shown));
    ORBO_TRY(session.draw(prompt + " [y/n] "));
    for (;;) {
        const auto key = session.read();
        if (!key) return std::unexpected(key.error());
        // Keys other than characters are ignored, and so are characters other than y, Y, n and N.
        if (key->code != Code::Char) continue;
        if (key->text == "y" || key->text == "Y" || key->text == "n" || key->text == "N") {
            const bool yes = key->text == "y" || key->text == "Y";
            ORBO_TRY(session.finish(prompt + (yes ? " yes" : " no")));
            return yes;
        }
    }
}

PromptResult<std::size_t> Prompter::select(std::string_view prompt_text, const std::vector<std::string>& items,
                                           std::optional<std::size_t> preselected) {
    // The wrapping arithmetic and items.size() - visible below both need at least one item.
    if (items.empty()) return std::unexpected(PromptError::io("no items to choose from"));
    const std::string prompt = printable(prompt_text);
    std::vector<std::string> shown;
    shown.reserve(items.size());
    for (const auto& item : items) shown.push_back(printable(item));

    std::optional<std::size_t> active;
    // An out-of-range preselection is dropped, leaving nothing marked.
    if (preselected && *preselected < items.size()) active = preselected;
    std::size_t top = 0;

    Session session(m_terminal, m_cancel);
    ORBO_TRY(session.start(Cursor::Hidden));
    for (;;) {
        // A list taller than the window scrolls with the marked item.
        std::size_t visible = items.size();
        // One row is left for the prompt line: 10 items in a 6-row window show 5.
        if (const auto size = m_terminal.size(); size && size->rows > 1 && visible > size->rows - 1) {
            visible = size->rows - 1;
        }
        if (active) {
            // Scrolls just enough to keep the marked item shown: with 5 visible, top 0 and item 7
            // marked, top becomes 3, showing items 3 to 7.
            if (*active < top) top = *active;
            if (*active >= top + visible) top = *active - visible + 1;
        }
        // Keeps the window from running past the end, as when the terminal grew since the last
        // draw.
        top = std::min(top, items.size() - visible);
        std::string menu = prompt + ":";
        for (std::size_t i = top; i < top + visible; ++i) {
            menu += '\n';
            menu += active == i ? "> " : "  ";
            menu += shown[i];
        }
        ORBO_TRY(session.draw(menu));

        const auto key = session.read();
        if (!key) return std::unexpected(key.error());
        const bool next = key->code == Code::Down || key->code == Code::Tab ||
                          (key->code == Code::Char && key->text == "j");
        const bool previous = key->code == Code::Up || key->code == Code::BackTab ||
                              (key->code == Code::Char && key->text == "k");
        const bool choose = key->code == Code::Enter || (key->code == Code::Char && key->text == " ");
        if (next) {
            // Moves wrap around: Down from the last item marks the first; with nothing marked,
            // Down marks the first and Up the last.
            active = active ? (*active + 1) % items.size() : 0;
        } else if (previous) {
            active = active ? (*active + items.size() - 1) % items.size() : items.size() - 1;
        } else if (choose && active) {
            ORBO_TRY(session.finish(prompt + ": " + shown[*active]));
            return *active;
        }
    }
}

PromptResult<std::string> Prompter::text_with_default(std::string_view prompt, std::string_view default_answer) {
    return text(prompt, default_answer);
}

PromptResult<std::string> Prompter::text_required(std::string_view prompt) { return text(prompt, std::nullopt); }

PromptResult<std::string> Prompter::text(std::string_view prompt_text, std::optional<std::string_view> default_answer) {
    const std::string prompt = printable(prompt_text);
    const std::string label = default_answer ? prompt + " [" + printable(*default_answer) + "]: " : prompt + ": ";
    std::string typed;

    Session session(m_terminal, m_cancel);
    ORBO_TRY(session.start(Cursor::Shown));
    ORBO_TRY(session.draw(label));
    for (;;) {
        const auto key = session.read();
        if (!key) return std::unexpected(key.error());
        if (key->code == Code::Char) {
            // A character key's text holds all of its bytes, so a multi-byte character is appended
            // whole.
            typed += key->text;
        } else if (key->code == Code::Backspace) {
            if (typed.empty()) continue;
            pop_character(typed);
        } else if (key->code == Code::Enter) {
            // The returned answer is the text as typed; printable is applied only to the answer
            // line drawn.
            if (typed.empty() && default_answer) typed = std::string(*default_answer);
            if (!typed.empty()) {
                ORBO_TRY(session.finish(prompt + ": " + printable(typed)));
                return typed;
            }
            // An empty answer is refused: the question is simply asked again.
        } else {
            // Other keys change nothing and skip the redraw.
            continue;
        }
        ORBO_TRY(session.draw(label + typed));
    }
}

}  // namespace orbo::util
