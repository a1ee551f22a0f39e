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

    Console(Writer writer, bool colours) : m_writer(std::move(writer)), m_style(colours) {}

    static Console standard_output();  // fd 1, colours per style::colours_enabled(1)
    static Console standard_error();   // fd 2, colours per style::colours_enabled(2)

    // A console that collects everything into `sink` (tests).
    static Console into(std::shared_ptr<std::string> sink, bool colours = false);

    [[nodiscard]] const style::Style& style() const { return m_style; }

    // Writes `text` followed by "\n" in one write; a failed write is an error
    // whose message is the operating system's text.
    Status line(std::string_view text) const;
    // Writes `text` as it stands.
    Status write(std::string_view text) const;

private:
    // A console on a descriptor of the process: the writes go straight to it.
    Console(int fd, bool colours) : m_fd(fd), m_style(colours) {}

    Writer m_writer;  // empty: writes go to m_fd
    int m_fd = -1;
    style::Style m_style;
};

}  // namespace orbo::util
