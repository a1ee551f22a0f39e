#include "util/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orbo::util {
namespace {

Console::Writer fd_writer(int fd) {
    return [fd](std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
}

}  // namespace

// Our writes bypass the C library's buffers; the flusher is for the bytes
// that other code in the process (the host, libraries) left in them.
Console Console::standard_output() {
    return Console(fd_writer(STDOUT_FILENO), style::colours_enabled(STDOUT_FILENO), [] { (void)std::fflush(stdout); });
}

Console Console::standard_error() {
    return Console(fd_writer(STDERR_FILENO), style::colours_enabled(STDERR_FILENO), [] { (void)std::fflush(stderr); });
}

Console Console::into(std::shared_ptr<std::string> sink, bool colours) {
    return Console([sink](std::string_view bytes) {
        sink->append(bytes);
        return true;
    }, colours);
}

Status Console::line(std::string_view text) const {
    std::string whole;
    whole.reserve(text.size() + 1);
    whole += text;
    whole += '\n';
    return write(whole);
}

Status Console::write(std::string_view text) const {
    errno = 0;
    if (m_writer(text)) return {};
    const int code = errno;
    return fail(code != 0 ? os_error_text(code) : std::string("failed to write to the console"));
}

void Console::flush() const {
    if (m_flusher) m_flusher();
}

}  // namespace orbo::util
