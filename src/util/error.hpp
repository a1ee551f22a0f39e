#pragma once
// The general error value: a message, the chain of its causes (outermost
// first) and, when ORBO_BACKTRACE=1, the stack trace captured where the
// first error of the chain was made.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbo::util {

class Error {
public:
    // Captures a stack trace when the ORBO_BACKTRACE switch is on.
    explicit Error(std::string message);
    Error(std::string message, std::vector<std::string> causes);

    // A new error whose message is `message` and whose first cause is this
    // error (its own causes follow). The captured trace is kept.
    [[nodiscard]] Error context(std::string message) const;

    [[nodiscard]] const std::string& message() const { return m_message; }
    // Outermost first; every entry is one cause's own text.
    [[nodiscard]] const std::vector<std::string>& causes() const { return m_causes; }
    // The message followed by the causes: what an error that wraps this one
    // lists as its own causes.
    [[nodiscard]] std::vector<std::string> chain() const;

    // The message and its causes on one line, for a log record:
    // "message | caused by: cause | caused by: ...", line breaks and other
    // control characters escaped ("\n", "\x1b").
    [[nodiscard]] std::string chain_line() const;

    // The trace as text: "<disabled>" when capture was off.
    [[nodiscard]] std::string backtrace() const;
    // The same on one line, for a log record: "0: frame | 1: frame | ...".
    [[nodiscard]] std::string backtrace_line() const;

    // The full report:
    //   message
    //   <blank line> "Caused by:" and one line per cause (a lone cause indented by
    //   four spaces, several numbered "    0: ", continuation lines indented to match)
    //   <blank line> "Stack backtrace:" and the trace, when one was captured.
    // No newline at the end.
    [[nodiscard]] std::string report() const;

private:
    std::string m_message;
    std::vector<std::string> m_causes;
    std::shared_ptr<const std::string> m_trace;  // null: capture was off
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Shorthand for returning a failure: `return fail("Failed to ...");`
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The operating system's text for an errno value, as the system shows it
// everywhere: "No such file or directory (os error 2)".
std::string os_error_text(int code);
inline Error os_error(int code) { return Error(os_error_text(code)); }

// Whether ORBO_BACKTRACE=1 is set (read on every call: cheap and test-friendly).
bool backtrace_enabled();

}  // namespace orbo::util
