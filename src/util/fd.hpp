#pragma once
// File descriptors: the one owner type, and the one way to write or read all
// of a descriptor's bytes. Failures carry the operating system's text
// ("Broken pipe (os error 32)").

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orbo::util {

// An open file descriptor, closed when the owner goes. Move-only; -1 owns
// nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    // Gives up ownership: the caller closes the descriptor.
    int release();
    // Closes now and reports a failed close (which may be the first sign that
    // written data did not reach the disk). The owner is empty afterwards
    // whatever the outcome; closing an empty owner succeeds.
    Status close();
    // Closes the current descriptor, ignoring failure, and takes `fd`.
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Writes all of `bytes` to `fd`, retrying after signals and after short
// writes. A write that accepts nothing fails with EIO.
Status write_all(int fd, std::string_view bytes);

// Reads `fd` to its end, retrying after signals.
Result<std::string> read_all(int fd);

// Reads `fd` to its end when it holds at most `max_bytes` more bytes;
// nullopt, having read one byte past the bound, when it holds more.
Result<std::optional<std::string>> read_at_most(int fd, std::size_t max_bytes);

// The absolute path with every link, "." and ".." resolved; fails when the
// path (or a part of it) does not exist.
Result<std::filesystem::path> real_path(const std::filesystem::path& path);

}  // namespace orbo::util
