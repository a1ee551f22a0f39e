#include "util/files.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "support/temp_dir.hpp"
#include "util/fd.hpp"

namespace orbo::util::files {
namespace {

unsigned mode_of(const fs::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
    testing::ScratchDir scratch;
    const auto target = scratch.write("config.yaml", "old contents that are longer");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(atomic_write(target, "new"));
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    // Nothing but the target is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
}

TEST(Files, AtomicWriteIntoMissingDirectoryFails) {
    testing::ScratchDir scratch;
    const auto result = atomic_write(scratch.path() / "missing" / "f", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
}

// Restores the process's file creation mask when it goes.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

TEST(Files, WriteFileCreatesOrTruncatesWithTheMaskedOrExactMode) {
    testing::ScratchDir scratch;
    const ScopedUmask mask(0277);
    struct Case {
        const char* name;
        unsigned mode;
        FileMode mode_is;
        unsigned expected;
    };
    const Case cases[] = {
        {"masked", 0666, FileMode::Masked, 0400},
        {"exact", 0600, FileMode::Exact, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = scratch.path() / c.name;
        ASSERT_TRUE(write_file(path, "first, longer contents", c.mode, c.mode_is));
        EXPECT_EQ(mode_of(path), c.expected);
        ::chmod(path.c_str(), 0600);
        ASSERT_TRUE(write_file(path, "second", c.mode, c.mode_is));
        EXPECT_EQ(*read_file(path), "second");
    }
    const auto missing = write_file(scratch.path() / "missing" / "f", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(Files, PrivateDirectoryIsCreatedWith0700) {
    testing::ScratchDir scratch;
    const auto dir = scratch.path() / "a" / ".orbo";
    ASSERT_TRUE(ensure_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    ASSERT_TRUE(ensure_private_dir(dir));
}

TEST(Files, TempDirIsRemovedWithItsOwner) {
    testing::ScratchDir scratch;
    fs::path where;
    {
        auto dir = TempDir::create(scratch.path(), ".orbo-");
        ASSERT_TRUE(dir);
        where = dir->path();
        EXPECT_EQ(mode_of(where), 0700u);
        auto moved = std::move(*dir);
        std::ofstream(where / "file") << "x";
        EXPECT_TRUE(fs::exists(where / "file"));
    }
    EXPECT_FALSE(fs::exists(where));
}

// A child made by fork() holds a copy of its parent's owner, which its end
// (a normal exit runs destructors) drops: the parent's directory stays, and
// what the child made itself goes with the child's owner.
TEST(Files, TempDirIsRemovedOnlyByTheProcessThatMadeIt) {
    testing::ScratchDir scratch;
    auto parents = TempDir::create(scratch.path(), ".parent-");
    ASSERT_TRUE(parents);
    const pid_t child = ::fork();
    if (child == 0) {
        fs::path own_path;
        {
            const TempDir inherited = std::move(*parents);
            auto own = TempDir::create(scratch.path(), ".child-");
            if (!own) std::_Exit(2);
            own_path = own->path();
        }
        std::_Exit(fs::exists(own_path) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's own directory outlived its owner";
    EXPECT_TRUE(fs::is_directory(parents->path()));
    const fs::path where = parents->path();
    parents = std::unexpected(util::Error("dropped"));
    EXPECT_FALSE(fs::exists(where));
}

// Runs `scene` as PID 1 of a PID namespace of its own, where the pids are the
// scene's to arrange; its exit status, or nothing where no namespace can be
// made (that takes root, as CI has).
std::optional<int> status_as_pid_one(const std::function<int()>& scene) {
    constexpr int k_no_namespace = 77;
    const pid_t helper = ::fork();
    if (helper == 0) {
        if (::unshare(CLONE_NEWPID) != 0) std::_Exit(k_no_namespace);
        const pid_t init = ::fork();
        if (init == 0) std::_Exit(::getpid() == 1 ? scene() : 10);
        int status = 0;
        if (::waitpid(init, &status, 0) != init || !WIFEXITED(status)) std::_Exit(11);
        std::_Exit(WEXITSTATUS(status));
    }
    int status = 0;
    if (::waitpid(helper, &status, 0) != helper || !WIFEXITED(status)) return 12;
    if (WEXITSTATUS(status) == k_no_namespace) return std::nullopt;
    return WEXITSTATUS(status);
}

// Waits for `pid` and gives its exit status (-1 for a death by signal).
int exit_status_of(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A process that holds a copy of another's directory may have that process's
// pid: a child in a new PID namespace, when both are PID 1 of their own (a
// container's init that forks one into a namespace), or a descendant that the
// kernel gave the pid of the maker after the maker was killed. Neither end
// takes the directory. (Each scene ends 0 when the directory is still there,
// 1 when it is gone, and with another status when it could not be set up.)
TEST(Files, TempDirIsNotRemovedByAProcessThatOnlySharesItsMakersPid) {
    struct Case {
        const char* name;
        std::function<int(const fs::path& parent)> scene;
    };
    const Case cases[] = {
        {"a child in a new PID namespace, PID 1 like its maker",
         [](const fs::path& parent) {
             auto dir = TempDir::create(parent, ".maker-");
             if (!dir) return 2;
             const fs::path where = dir->path();
             if (::unshare(CLONE_NEWPID) != 0) return 3;
             const pid_t child = ::fork();
             if (child == 0) {
                 if (::getpid() != 1) std::_Exit(4);
                 dir = std::unexpected(util::Error("the child ends"));
                 std::_Exit(0);
             }
             if (exit_status_of(child) != 0) return 5;
             return fs::is_directory(where) ? 0 : 1;
         }},
        {"a grandchild given the pid of its killed maker",
         [](const fs::path& parent) {
             int go[2];
             if (::pipe(go) != 0) return 2;
             const pid_t maker = ::fork();
             if (maker == 0) {
                 auto dir = TempDir::create(parent, ".maker-");
                 if (!dir) std::_Exit(2);
                 const pid_t maker_pid = ::getpid();
                 const pid_t child = ::fork();
                 if (child == 0) {
                     // Once the maker is gone and reaped, its pid is made
                     // the next one the kernel gives.
                     char byte;
                     if (::read(go[0], &byte, 1) != 1) std::_Exit(6);
                     std::ofstream("/proc/sys/kernel/ns_last_pid") << maker_pid - 1;
                     const pid_t grandchild = ::fork();
                     if (grandchild == 0) {
                         if (::getpid() != maker_pid) std::_Exit(7);
                         dir = std::unexpected(util::Error("the grandchild ends"));
                         std::_Exit(0);
                     }
                     std::_Exit(exit_status_of(grandchild));
                 }
                 ::raise(SIGKILL);
             }
             (void)exit_status_of(maker);
             if (::write(go[1], "g", 1) != 1) return 8;
             // Every process but this one is gone; only the directory remains.
             int status = 0;
             while (::wait(&status) > 0) {
                 if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 9;
             }
             const auto entries = std::distance(fs::directory_iterator(parent), fs::directory_iterator());
             return entries == 1 ? 0 : 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir scratch;
        const auto status = status_as_pid_one([&] { return c.scene(scratch.path()); });
        if (!status) GTEST_SKIP() << "no PID namespace of the test's own (it needs root)";
        EXPECT_EQ(*status, 0);
    }
}

// A relative TMPDIR names another place once the working directory changes:
// the directory must stay where it was made, and go when its owner goes.
TEST(Files, TempDirUnderARelativeParentSurvivesAChangeOfDirectory) {
    testing::ScratchDir scratch;
    const fs::path first = scratch.path() / "first";
    const fs::path second = scratch.path() / "second";
    fs::create_directories(first / "tmp");
    fs::create_directories(second);
    const fs::path was = fs::current_path();
    fs::current_path(first);
    fs::path where;
    {
        auto dir = TempDir::create("tmp", "orbo-client-");
        fs::current_path(second);
        ASSERT_TRUE(dir);
        where = dir->path();
        EXPECT_TRUE(where.is_absolute()) << where;
        EXPECT_TRUE(fs::is_directory(where)) << where;
        EXPECT_EQ(where.parent_path(), first / "tmp");
    }
    fs::current_path(was);
    EXPECT_FALSE(fs::exists(where));
    EXPECT_TRUE(fs::is_empty(first / "tmp"));
}

// What names a file that a user keeps (a configuration, a token, a script)
// may name something else, or something huge: the read ends at once.
TEST(Files, ReadBoundedFileRefusesWhatIsNoFileOrTooLarge) {
    using NotAFile = testing::ScratchDir::NotAFile;
    testing::ScratchDir scratch;
    scratch.write("small", "0123456789");
    scratch.write("eleven", "0123456789a");
    fs::create_directories(scratch.path() / "folder");
    scratch.make("fifo", NotAFile::Fifo);
    scratch.make("zero", NotAFile::LinkToDevZero);
    scratch.write("large", std::string((std::size_t{1} << 20) + 1, 'x'));
    struct Case {
        const char* name;
        std::size_t bound;
        std::string outcome;
    };
    const Case cases[] = {
        {"small", 10, "0123456789"},
        {"eleven", 10, "file is larger than 10 bytes"},
        {"large", std::size_t{1} << 20, "file is larger than 1 MiB"},
        {"fifo", 10, "not a regular file"},
        {"zero", 10, "not a regular file"},
        {"folder", 10, "Is a directory (os error 21)"},
        {"missing", 10, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_bounded_file(scratch.path() / c.name, c.bound);
        EXPECT_EQ(read ? *read : read.error().message(), c.outcome);
    }
}

// A file that grows after its size was taken is still read no further than
// one byte past the bound.
TEST(Files, ReadAtMostStopsOneBytePastTheBound) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_EQ(::write(pipe_ends[1], "abcdef", 6), 6);
    ::close(pipe_ends[1]);
    auto read = read_at_most(pipe_ends[0], 4);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::nullopt);
    char rest[8];
    EXPECT_EQ(::read(pipe_ends[0], rest, sizeof rest), 1);
    ::close(pipe_ends[0]);
}

// A temporary directory that TMPDIR places where none can be made: the
// failure names the place and the variable, which the user has to mend.
TEST(Files, TempDirThatTmpdirPlacesWrongNamesThePlaceAndTheVariable) {
    testing::ScratchDir scratch;
    std::ofstream(scratch.path() / "file") << "x";
    const struct {
        fs::path tmpdir;
        std::string reason;
    } cases[] = {
        {scratch.path() / "missing", "No such file or directory (os error 2)"},
        {scratch.path() / "file", "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir);
        testing::ScopedEnv tmpdir("TMPDIR", c.tmpdir.c_str());
        auto dir = TempDir::create("orbo-client-");
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().message(), c.tmpdir.string() + " (TMPDIR): " + c.reason);
    }
}

}  // namespace
}  // namespace orbo::util::files
