/*
 * Resolves a path below the root one directory at a time and opens the last name in the directory
 * it reaches. That directory is cached as m_dir_fd, with its path text in m_dir, so a later call
 * whose directory part is the same text skips the walk.
 */
#include "util/open_beneath.hpp"

#include <fcntl.h>

#include <cerrno>

namespace orbo::util {

OpenBeneath::OpenBeneath(int root) : m_root(root) {}

std::expected<Fd, int> OpenBeneath::open(std::string_view path, int flags) {
    const std::size_t slash = path.rfind('/');
    // The directory part keeps its slash: "a/b/c" gives "a/b/" and "c"; a path ending in "/"
    // leaves an empty leaf, which is opened as ".".
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    const std::string leaf(path.substr(dir.size()));
    if (leaf == "..") return std::unexpected(EXDEV);
    const auto open_leaf = [&](int at) -> std::expected<Fd, int> {
        Fd file(::openat(at, leaf.empty() ? "." : leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid()) return std::unexpected(errno);
        return file;
    };
    if (dir.empty()) return open_leaf(m_root);
    if (m_dir_fd.valid() && dir == m_dir) {
        // The directory kept open may have been removed and made again since.
        auto opened = open_leaf(m_dir_fd.get());
        if (opened || opened.error() != ENOENT) return opened;
    }
    m_dir_fd.reset();
    Fd current(::openat(m_root, dir.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return std::unexpected(errno);
    std::size_t start = 0;
    while (start < dir.size()) {
        // Since dir always ends in '/', end is never npos here.
        const std::size_t end = dir.find('/', start);
        const std::string name(dir.substr(start, end - start));
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return std::unexpected(EXDEV);
        // A link is no directory to O_DIRECTORY once O_NOFOLLOW keeps it a link.
        Fd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return std::unexpected(errno);
        current = std::move(next);
    }
    m_dir_fd = std::move(current);
    m_dir = dir;
    return open_leaf(m_dir_fd.get());
}

}  // namespace orbo::util
