#include "util/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

namespace orbo::util {

Fd::Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_fd, -1));
    return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() { return std::exchange(m_fd, -1); }

Status Fd::close() {
    if (m_fd < 0) return {};
    // Not retried on EINTR: Linux releases the descriptor before it can be
    // interrupted, and a retry could close one another thread just opened.
    if (::close(release()) != 0) return fail(os_error(errno));
    return {};
}

void Fd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        // A descriptor that keeps taking nothing would be asked forever.
        if (n == 0) return fail(os_error(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> read_all(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<std::optional<std::string>> read_at_most(int fd, std::size_t max_bytes) {
    std::string out;
    char buffer[65536];
    for (;;) {
        // One byte past the bound tells a file of exactly the bound from a larger one.
        const std::size_t left = max_bytes - out.size();
        const ssize_t n = ::read(fd, buffer, left < sizeof buffer ? left + 1 : sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        if (n == 0) return std::optional<std::string>(std::move(out));
        if (static_cast<std::size_t>(n) > left) return std::optional<std::string>();
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(os_error(errno));
    return std::filesystem::path(resolved.get());
}

}  // namespace orbo::util
