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

// A root with files in directories, and a folder beside it that links lead to.
class OpenBeneathTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "d/e");
        fs::create_directories(outside());
        std::ofstream(root() / "d/e/f.txt") << "inside";
        std::ofstream(root() / "d/a.txt") << "a";
        std::ofstream(root() / "top.txt") << "top";
        std::ofstream(outside() / "f.txt") << "outside";
        std::ofstream(outside() / "b.txt") << "outside";
        m_root.reset(::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(m_root.valid());
    }
    [[nodiscard]] fs::path root() const { return m_scratch.path() / "root"; }
    [[nodiscard]] fs::path outside() const { return m_scratch.path() / "outside"; }

    testing::ScratchDir m_scratch;
    Fd m_root;
};

// Every link on the way fails the open, wherever it leads, and so does "..";
// everything else opens as plain openat(2) would.
TEST_F(OpenBeneathTest, FollowsNoLinkOnTheWay) {
    fs::create_directory_symlink(outside(), root() / "out");
    fs::create_directory_symlink("d", root() / "in");
    fs::create_symlink("top.txt", root() / "top-link.txt");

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
        {(root() / "d/e/f.txt").string(), "inside"},  // absolute: from "/"
    };
    OpenBeneath opener(m_root.get());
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
TEST_F(OpenBeneathTest, ADirectorySwappedForALinkIsNotEntered) {
    OpenBeneath opener(m_root.get());
    ASSERT_TRUE(opener.open("d/a.txt", O_RDONLY));
    fs::rename(root() / "d", root() / "d-old");
    fs::create_directory_symlink(outside(), root() / "d");
    const auto opened = opener.open("d/b.txt", O_RDONLY);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), ENOTDIR);
}

}  // namespace
}  // namespace orbo::util
