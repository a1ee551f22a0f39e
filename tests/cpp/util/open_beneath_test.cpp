#include "util/open_beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace orbo::util {
namespace {

namespace fs = std::filesystem;

std::string contents_of(int fd) {
    char buffer[64] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    return n < 0 ? "" : std::string(buffer, static_cast<std::size_t>(n));
}

// Every link on the way fails the open, wherever it leads, and so does "..";
// everything else opens as plain openat(2) would.
TEST(OpenBeneath, FollowsNoLinkOnTheWay) {
    testing::ScratchDir scratch;
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "d/e");
    fs::create_directories(scratch.path() / "outside");
    std::ofstream(root / "d/e/f.txt") << "inside";
    std::ofstream(root / "top.txt") << "top";
    std::ofstream(scratch.path() / "outside/f.txt") << "outside";
    fs::create_directory_symlink(scratch.path() / "outside", root / "out");
    fs::create_directory_symlink("d", root / "in");
    fs::create_symlink("top.txt", root / "top-link.txt");
    const Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd.valid());

    struct Case {
        std::string path;
        std::string contents;  // empty: fails with `error`
        int error = 0;
    };
    const Case cases[] = {
        {"top.txt", "top"},
        {"d/e/f.txt", "inside"},
        {"./d//e/./f.txt", "inside"},
        {"d/e/f.txt", "inside"},  // again, from the directory kept open
        {"out/f.txt", "", ENOTDIR},
        {"in/e/f.txt", "", ENOTDIR},
        {"top-link.txt", "", ELOOP},
        {"d/../top.txt", "", EXDEV},
        {"d/e/..", "", EXDEV},
        {"d/missing.txt", "", ENOENT},
        {(root / "d/e/f.txt").string(), "inside"},  // absolute: from "/"
    };
    OpenBeneath opener(root_fd.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto opened = opener.open(c.path, O_RDONLY);
        if (c.contents.empty()) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), c.error);
        } else {
            ASSERT_TRUE(opened) << std::strerror(opened.error());
            EXPECT_EQ(contents_of(opened->get()), c.contents);
        }
    }
}

// A directory swapped for a link between two opens of files in it: the
// directory kept open from the first no longer holds the second file, and
// looked up afresh the link stops it; it never comes from where the link leads.
TEST(OpenBeneath, ADirectorySwappedForALinkIsNotEntered) {
    testing::ScratchDir scratch;
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "d");
    fs::create_directories(scratch.path() / "outside");
    std::ofstream(root / "d/a.txt") << "a";
    std::ofstream(scratch.path() / "outside/b.txt") << "secret";
    const Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    OpenBeneath opener(root_fd.get());
    ASSERT_TRUE(opener.open("d/a.txt", O_RDONLY));
    fs::rename(root / "d", root / "d-old");
    fs::create_directory_symlink(scratch.path() / "outside", root / "d");
    const auto opened = opener.open("d/b.txt", O_RDONLY);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), ENOTDIR);
}

}  // namespace
}  // namespace orbo::util
