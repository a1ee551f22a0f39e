/*
 * Builds error values that carry a message, an outermost-first list of cause texts and, when
 * ORBO_BACKTRACE=1, a stack trace taken at construction. The trace is held through a shared
 * pointer, so copies and the wrappers made by context() all point at the one trace captured for
 * the innermost error. A null pointer stands for "capture was off" in every reader. chain_line()
 * and backtrace_line() flatten this state onto one log line. report() lays it out over several
 * lines for a person.
 */
#include "util/error.hpp"

#include <execinfo.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "util/text.hpp"

namespace orbo::util {
namespace {

std::shared_ptr<const std::string> capture_trace() {
    if (!backtrace_enabled()) {
        return nullptr;
    }
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    // backtrace_symbols may return null; each frame then prints as "<unknown>", and the unique_ptr
    // has nothing to free.
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
    std::string text;
    // Frame 0 is this function; the caller's frames are what the reader wants.
    for (int i = 1; i < count; ++i) {
        // Frames are renumbered from zero and the number is right-aligned to four columns, so
        // frame 1 prints as "   0: " followed by its symbol text.
        text += fmt::format("{:>4}: {}\n", i - 1, symbols ? symbols.get()[i] : "<unknown>");
    }
    return std::make_shared<const std::string>(std::move(text));
}

// Writes first_prefix once, then continuation after every newline, so "a\nb" with "    " for both
// gives "    a\n    b".
void append_indented(std::string& out, std::string_view text, std::string_view first_prefix,
                     std::string_view continuation) {
    out += first_prefix;
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out += continuation;
        }
    }
}

}  // namespace

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

bool backtrace_enabled() {
    const char* value = std::getenv("ORBO_BACKTRACE");
    // Only the exact text "1" turns capture on; "true", "yes" or "0" leave it off.
    return value != nullptr && std::string_view(value) == "1";
}

Error::Error(std::string message) : m_message(std::move(message)), m_trace(capture_trace()) {}

Error::Error(std::string message, std::vector<std::string> causes)
    : m_message(std::move(message)), m_causes(std::move(causes)), m_trace(capture_trace()) {}

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out{m_message};
    out.insert(out.end(), m_causes.begin(), m_causes.end());
    return out;
}

Error Error::context(std::string message) const {
    Error wrapped = *this;
    // The old message goes in front of the old causes: message "a" with causes ["b"], wrapped as
    // "c", becomes message "c" with causes ["a", "b"].
    wrapped.m_causes.insert(wrapped.m_causes.begin(), m_message);
    wrapped.m_message = std::move(message);
    return wrapped;
}

std::string Error::chain_line() const {
    std::string out;
    util::text::append_one_line(out, m_message);
    for (const auto& cause : m_causes) {
        out += " | caused by: ";
        util::text::append_one_line(out, cause);
    }
    return out;
}

std::string Error::backtrace() const { return m_trace ? *m_trace : std::string("<disabled>"); }

std::string Error::backtrace_line() const {
    if (!m_trace) return "<disabled>";
    std::string out;
    std::string_view rest = *m_trace;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view frame = rest.substr(0, end);
        // The last frame has no newline after it, so npos ends the loop with an empty rest.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!frame.empty() && frame.front() == ' ') frame.remove_prefix(1);
        if (frame.empty()) continue;
        if (!out.empty()) out += " | ";
        out += frame;
    }
    return out;
}

std::string Error::report() const {
    std::string out = m_message;
    // A lone cause is indented without a number. Several are numbered, with the index
    // right-aligned to five columns, and their continuation lines get seven spaces so they sit
    // under the text.
    if (m_causes.size() == 1) {
        out += "\n\nCaused by:\n";
        append_indented(out, m_causes.front(), "    ", "    ");
    } else if (m_causes.size() > 1) {
        out += "\n\nCaused by:";
        for (std::size_t i = 0; i < m_causes.size(); ++i) {
            out += '\n';
            append_indented(out, m_causes[i], fmt::format("{:>5}: ", i), "       ");
        }
    }
    if (m_trace) {
        std::string trace = *m_trace;
        // Each captured frame ends in "\n"; trimming keeps the report from ending in one.
        while (!trace.empty() && (trace.back() == '\n' || trace.back() == ' ' || trace.back() == '\t')) {
            trace.pop_back();
        }
        out += "\n\nStack backtrace:\n";
        out += trace;
    }
    return out;
}

}  // namespace orbo::util
