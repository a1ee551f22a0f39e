#include "util/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/fd.hpp"

namespace orbo::util {

// Our writes bypass the C library's buffers; the flusher is for the bytes
// that other code in the process (the host, libraries) left in them.
Console Console::standard_output() {
    return Console(STDOUT_FILENO, style::colours_enabled(STDOUT_FILENO), [] { (void)std::fflush(stdout); });
}

Console Console::standard_error() {
    return Console(STDERR_FILENO, style::colours_enabled(STDERR_FILENO), [] { (void)std::fflush(stderr); });
}

Console Console::into(std::shared_ptr<std::string> sink, bool colours) {
    return Console(
        [sink](std::string_view bytes) {
            sink->append(bytes);
            return true;
        },
        colours);
}

Status Console::line(std::string_view text) const {
    std::string whole;
    whole.reserve(text.size() + 1);
    whole += text;
    whole += '\n';
    return write(whole);
}

Status Console::write(std::string_view text) const {
    if (!m_writer) return write_all(m_fd, text);
    errno = 0;
    if (m_writer(text)) return {};
    const int code = errno;
    return fail(code != 0 ? os_error_text(code) : std::string("failed to write to the console"));
}

void Console::flush() const {
    if (m_flusher) m_flusher();
}

}  // namespace orbo::util
