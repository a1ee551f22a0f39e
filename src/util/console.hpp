#pragma once
// The line-oriented console that commands print results through: one whole
// line per write, with the stream's colour decision attached.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/style.hpp"

namespace orbo::util {

class Console {
public:
    // Writes `bytes` fully or reports failure.
    using Writer = std::function<bool(std::string_view bytes)>;
    // Pushes out what other writers of the same stream still hold back.
    using Flusher = std::function<void()>;

    Console(Writer writer, bool colours, Flusher flusher = {})
        : m_writer(std::move(writer)), m_flusher(std::move(flusher)), m_style(colours) {}

    // fd 1 (fd 2), colours per style::colours_enabled(1) (2); flush() empties
    // the C library's stdout (stderr) buffer.
    static Console standard_output();
    static Console standard_error();

    // A console that collects everything into `sink` (tests).
    static Console into(std::shared_ptr<std::string> sink, bool colours = false);

    [[nodiscard]] const style::Style& style() const { return m_style; }

    // Writes `text` followed by "\n" in one write; a failed write is an error
    // whose message is the operating system's text.
    Status line(std::string_view text) const;
    // Writes `text` as it stands.
    Status write(std::string_view text) const;

    // Makes everything written to this console's stream so far, by anyone in
    // the process, reach it before what is drawn next on another stream (a
    // menu on the terminal). The console's own writes are never held back;
    // nothing to do for a console without a flusher.
    void flush() const;

private:
    // A console on a descriptor of the process: the writes go straight to it.
    Console(int fd, bool colours, Flusher flusher) : m_flusher(std::move(flusher)), m_fd(fd), m_style(colours) {}

    Writer m_writer;  // empty: writes go to m_fd
    Flusher m_flusher;
    int m_fd = -1;
    style::Style m_style;
};

}  // namespace orbo::util
