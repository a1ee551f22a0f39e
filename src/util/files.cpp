#include "util/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace orbo::util::files {
namespace {

std::string random_suffix(std::size_t length) {
    static constexpr std::string_view k_alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += k_alphabet[device() % k_alphabet.size()];
    }
    return out;
}

}  // namespace

Result<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return fs::path(home);
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
    return fail("could not find the home directory");
}

Status ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return fail(os_error_text(ec.value()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
    return {};
}

Status write_file(const fs::path& path, std::string_view contents, unsigned mode, FileMode mode_is) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return fail(os_error(errno));
    if (mode_is == FileMode::Exact && ::fchmod(fd.get(), mode) != 0) return fail(os_error(errno));
    if (auto written = write_all(fd.get(), contents); !written) return written;
    return fd.close();
}

Status atomic_write(const fs::path& target, std::string_view contents, unsigned mode) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const fs::path temp = dir / fmt::format(".{}.{}.tmp", target.filename().string(), random_suffix(10));
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) return fail(os_error(errno));
    auto discard = [&](Error error) {
        ::unlink(temp.c_str());
        return fail(std::move(error));
    };
    // The creation mask may have narrowed the mode; the file must have exactly it.
    if (::fchmod(fd.get(), mode) != 0) return discard(os_error(errno));
    if (auto written = write_all(fd.get(), contents); !written) return discard(written.error());
    if (::fsync(fd.get()) != 0) return discard(os_error(errno));
    if (auto closed = fd.close(); !closed) return discard(closed.error());
    if (::rename(temp.c_str(), target.c_str()) != 0) return discard(os_error(errno));
    return {};
}

Result<Fd> write_unnamed_file(const fs::path& dir, std::string_view contents, unsigned mode) {
// Kernels before 3.11 refuse the flag, whatever the C library's headers knew.
#ifndef O_TMPFILE
    constexpr int O_TMPFILE = 020000000 | O_DIRECTORY;
#endif
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        // EISDIR, EOPNOTSUPP, EINVAL: a kernel or file system without it; any
        // other failure is the directory's and names the reason below as well.
        for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
            const fs::path named = dir / fmt::format(".unnamed-{}", random_suffix(12));
            fd.reset(::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (fd.valid()) {
                ::unlink(named.c_str());
            } else if (errno != EEXIST) {
                return fail(os_error(errno));
            }
        }
        if (!fd.valid()) return fail(os_error(EEXIST));
    }
    // The creation mask may have narrowed the mode; the file must have exactly it.
    if (::fchmod(fd.get(), mode) != 0) return fail(os_error(errno));
    if (auto written = write_all(fd.get(), contents); !written) return fail(written.error());
    return fd;
}

std::optional<fs::path> reopening_path(int fd) {
    fs::path path = fmt::format("/proc/self/fd/{}", fd);
    struct stat through_path{};
    struct stat held{};
    if (::stat(path.c_str(), &through_path) != 0 || ::fstat(fd, &held) != 0) return std::nullopt;
    if (through_path.st_dev != held.st_dev || through_path.st_ino != held.st_ino) return std::nullopt;
    return path;
}

Result<std::string> read_file(const fs::path& path) {
    if (holds_nul(path)) return fail(std::string(k_nul_in_path));
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error(errno));
    return read_all(fd.get());
}

namespace {

enum class DirectoryIs { NotRegular, ReadError };

// Opens `path`, relative to the directory `dir` (AT_FDCWD: the working
// directory), for reading without waiting on a FIFO's writer, and keeps it
// only when it is a regular file. `size` receives the file's size.
Result<Fd> open_regular(int dir, const fs::path& path, DirectoryIs directory_is, off_t& size) {
    if (holds_nul(path)) return fail(std::string(k_nul_in_path));
    // Opening a FIFO for reading waits for a writer; without blocking it
    // opens at once and is then refused like any other special file.
    Fd fd(::openat(dir, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error(errno));
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return fail(os_error(errno));
    if (S_ISDIR(info.st_mode) && directory_is == DirectoryIs::ReadError) return fail(os_error(EISDIR));
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return fail(os_error(errno));
    size = info.st_size;
    return fd;
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t k_mib = std::size_t{1} << 20;
    if (bytes >= k_mib && bytes % k_mib == 0) return fmt::format("{} MiB", bytes / k_mib);
    return fmt::format("{} bytes", bytes);
}

}  // namespace

Result<std::string> read_regular_file(const fs::path& path) { return read_regular_file(AT_FDCWD, path); }

Result<std::string> read_regular_file(int dir, const fs::path& path) {
    off_t size = 0;
    auto fd = open_regular(dir, path, DirectoryIs::NotRegular, size);
    if (!fd) return std::unexpected(fd.error());
    return read_all(fd->get());
}

Result<std::string> read_bounded_file(const fs::path& path, std::size_t max_bytes) {
    off_t size = 0;
    auto fd = open_regular(AT_FDCWD, path, DirectoryIs::ReadError, size);
    if (!fd) return std::unexpected(fd.error());
    auto too_large = [&] { return fail(fmt::format("file is larger than {}", size_text(max_bytes))); };
    if (static_cast<std::uintmax_t>(size) > max_bytes) return too_large();
    // The size is only a hint: the file may grow or shrink while it is read.
    auto text = read_at_most(fd->get(), max_bytes);
    if (!text) return std::unexpected(text.error());
    if (!*text) return too_large();
    return std::move(**text);
}

fs::path temp_root() {
    if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return fs::path(dir);
    return fs::path("/tmp");
}

Result<TempDir> TempDir::create(std::string_view prefix) {
    const char* variable = std::getenv("TMPDIR");
    const fs::path root = temp_root();
    auto made = create(root, prefix);
    if (made) return made;
    const bool named = variable != nullptr && *variable != '\0';
    return fail(
        fmt::format("{}{}: {}", text::lossy_utf8(root.native()), named ? " (TMPDIR)" : "", made.error().message()));
}

Result<TempDir> TempDir::create(const fs::path& parent, std::string_view prefix) {
    // Made absolute now: a relative TMPDIR would name another place once the
    // process changed its working directory, and the directory would be lost.
    std::error_code error;
    const fs::path base = fs::absolute(parent, error);
    if (error) return fail(os_error(error.value()));
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = base / fmt::format("{}{}", prefix, random_suffix(12));
        if (::mkdir(candidate.c_str(), 0700) == 0) return TempDir(std::move(candidate), this_process());
        if (errno != EEXIST) return fail(os_error(errno));
    }
    return fail(os_error(EEXIST));
}

TempDir::TempDir(TempDir&& other) noexcept : m_path(std::exchange(other.m_path, fs::path())), m_maker(other.m_maker) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, fs::path());
        m_maker = other.m_maker;
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
    // A forked child's copy is the parent's directory, still in use there.
    if (m_path.empty() || this_process() != m_maker) return;
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

}  // namespace orbo::util::files
