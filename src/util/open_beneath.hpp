#pragma once
// Opening a file below a directory without following any link on the way:
// each name of the path is looked up in the directory before it, as a
// directory that is no link, and the last one is opened with O_NOFOLLOW. What
// opens lies below that directory, whatever other programs link, rename or
// swap in meanwhile: where a link stands the open fails (ENOTDIR on the way,
// ELOOP at the end).

#include <expected>
#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace orbo::util {

class OpenBeneath {
public:
    // Below `root`, an open directory the caller keeps open, or the working
    // directory (AT_FDCWD); an absolute path starts at "/" whatever the root.
    explicit OpenBeneath(int root);

    // Opens `path` (names joined by "/"; "." and empty names are passed
    // over, ".." fails with EXDEV) with `flags` and O_NOFOLLOW | O_CLOEXEC;
    // the error is errno's. The directory that held the file stays open for
    // the next call, which is spared the look-ups when its file lies there too.
    std::expected<Fd, int> open(std::string_view path, int flags);

private:
    int m_root;
    std::string m_dir;  // the path of the directory kept open, as given
    Fd m_dir_fd;
};

}  // namespace orbo::util
