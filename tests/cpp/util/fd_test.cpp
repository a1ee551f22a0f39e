/*
 * Tests the Fd owner's closing, moving, releasing, resetting and close reporting, then write_all,
 * read_all and real_path. The cases cover a broken pipe, a bad descriptor, empty text, a write
 * interrupted by signals, a directory read and missing paths. Failures are checked by their
 * message: the system text followed by "(os error N)". Most tests own both ends of a pipe2 pipe
 * through Fd, so the descriptors close when the test ends.
 */
#include "util/fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace orbo::util {
namespace {

namespace fs = std::filesystem;

// F_GETFD returns -1 on a descriptor that is not open and has no other effect, which makes it a
// way to check for a close.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
    Fd read;
    Fd write;
};

// EXPECT rather than ASSERT, since a gtest ASSERT cannot appear in a function that returns a
// value.
Pipe make_pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return {Fd(ends[0]), Fd(ends[1])};
}

// Sets a signal's disposition for one scope.
class ScopedSignal {
public:
    // The old disposition is saved in m_old and restored by the destructor, so a handler or
    // SIG_IGN does not outlive the test. Flags of 0 leave out SA_RESTART, so an interrupted system
    // call returns early instead of being restarted.
    ScopedSignal(int signal, void (*handler)(int), int flags) : m_signal(signal) {
        struct sigaction action{};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, &m_old);
    }
    ScopedSignal(const ScopedSignal&) = delete;
    ScopedSignal& operator=(const ScopedSignal&) = delete;
    ~ScopedSignal() { ::sigaction(m_signal, &m_old, nullptr); }

private:
    int m_signal;
    struct sigaction m_old{};
};

TEST(Fd, OwnerClosesItsDescriptor) {
    auto pipe = make_pipe();
    Fd& read = pipe.read;
    const int number = read.get();
    { Fd owner(read.release()); }
    EXPECT_FALSE(is_open(number));
    EXPECT_FALSE(read.valid());
}

TEST(Fd, MoveHandsOverAndMoveAssignmentClosesTheOld) {
    auto pipe = make_pipe();
    Fd& read = pipe.read;
    Fd& write = pipe.write;
    const int read_number = read.get();
    const int write_number = write.get();
    Fd moved(std::move(read));
    EXPECT_FALSE(read.valid());
    EXPECT_EQ(moved.get(), read_number);
    // Move assignment first closes the descriptor `moved` held, the read end, and then takes the
    // write end.
    moved = std::move(write);
    EXPECT_FALSE(is_open(read_number));
    EXPECT_TRUE(is_open(write_number));
    EXPECT_EQ(moved.get(), write_number);
}

TEST(Fd, ReleaseLeavesTheDescriptorOpenAndResetClosesIt) {
    auto pipe = make_pipe();
    Fd& read = pipe.read;
    Fd& write = pipe.write;
    const int number = read.release();
    EXPECT_EQ(read.get(), -1);
    EXPECT_TRUE(is_open(number));
    // reset(number) closes the write end `write` owned and adopts `number`, so `number` stays
    // open; reset() with no argument then closes it.
    write.reset(number);
    EXPECT_TRUE(is_open(number));
    write.reset();
    EXPECT_FALSE(is_open(number));
    EXPECT_FALSE(write.valid());
}

TEST(Fd, CloseReportsFailureAndEmptiesTheOwner) {
    auto pipe = make_pipe();
    Fd& read = pipe.read;
    Fd& write = pipe.write;
    ASSERT_TRUE(write.close());
    EXPECT_FALSE(write.valid());
    // Closing an owner that is already empty succeeds.
    EXPECT_TRUE(write.close());  // nothing left to close

    // A descriptor closed behind the owner's back fails its close.
    Fd stale(read.get());
    ASSERT_TRUE(read.close());
    // `stale` wraps the same number as `read`, so once `read` has closed it, stale's close gets
    // EBADF. The owner is emptied even then, so its destructor does not try again.
    const auto closed = stale.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Bad file descriptor (os error 9)");
    EXPECT_FALSE(stale.valid());
}

TEST(WriteAll, FailsWithTheSystemTextWhenTheReaderIsGone) {
    // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of ending
    // the test process.
    ScopedSignal ignore(SIGPIPE, SIG_IGN, 0);
    auto pipe = make_pipe();
    Fd& read = pipe.read;
    Fd& write = pipe.write;
    read.reset();
    const auto written = write_all(write.get(), "bytes nobody reads");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
}

TEST(WriteAll, FailsOnABadDescriptor) {
    const auto written = write_all(-1, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Bad file descriptor (os error 9)");
}

// With nothing to write, no write is issued, so even descriptor -1 succeeds.
TEST(WriteAll, EmptyTextWritesNothing) { EXPECT_TRUE(write_all(-1, "")); }

// Counts handler runs, so the test can wait until each signal has been delivered before sending
// the next one.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// 'S' while the thread sleeps in the kernel: here, only a write waiting for
// room in the pipe.
char thread_state(pid_t tid) {
    // In the stat line the state letter follows the parenthesised command name. rfind finds the
    // last ')' in case the name itself contains one; "12 (name) S ..." gives 'S'. An unreadable
    // line gives '?'.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end_of_name = line.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= line.size() ? '?' : line[end_of_name + 2];
}

// Signals that interrupt a blocked write (no SA_RESTART) cut it short when
// some bytes went through and fail it with EINTR when none did; neither may
// lose or repeat a byte.
TEST(WriteAll, SurvivesSignalsThatInterruptABlockedWrite) {
    // Reset because the counter is global and outlives any one run of the test.
    g_signals = 0;
    ScopedSignal handler(SIGUSR1, count_signal, 0);
    auto pipe = make_pipe();
    Fd& read = pipe.read;
    Fd& write = pipe.write;
    // F_GETPIPE_SZ gives the pipe's capacity. A payload four times that size makes the write block
    // several times before the reader starts.
    const int capacity = ::fcntl(write.get(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    std::string payload(static_cast<std::size_t>(capacity) * 4, '\0');
    // A repeating, non-uniform pattern, so a lost or repeated byte changes the content and not
    // only the length.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);

    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> finished{false};
    Status result;
    std::thread writer([&] {
        // The kernel thread id is needed for the /proc task path; pthread_kill uses the
        // std::thread handle instead.
        writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        result = write_all(write.get(), payload);
        (void)write.close();  // the reader sees the end, whatever happened
        finished = true;
    });
    // Every wait below is bounded: past the deadline the pipe is read empty,
    // which lets the writer finish, and the test fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
    while (writer_tid.load() == 0 && in_time()) std::this_thread::yield();

    // The pipe holding exactly `capacity` bytes shows that no write can make progress. The 'S'
    // state shows that the writer is asleep inside the write rather than between calls.
    auto wait_until_blocked_on_a_full_pipe = [&] {
        while (!finished && in_time()) {
            int queued = 0;
            ::ioctl(read.get(), FIONREAD, &queued);
            if (queued == capacity && thread_state(writer_tid) == 'S') return;
            std::this_thread::yield();
        }
    };
    // The first signal lands in the write that filled the pipe (a short
    // write); the second in the retry, which has moved nothing yet (EINTR).
    for (int expected = 1; expected <= 2; ++expected) {
        wait_until_blocked_on_a_full_pipe();
        if (finished || !in_time()) break;
        ::pthread_kill(writer.native_handle(), SIGUSR1);
        while (g_signals.load() < expected && !finished && in_time()) std::this_thread::yield();
    }
    // After both signals write_all must be blocked once more, which shows it went back to writing.
    wait_until_blocked_on_a_full_pipe();
    EXPECT_TRUE(in_time()) << "the writer was never seen blocked on the full pipe";

    std::string received;
    char buffer[4096];
    // Reads until end of file, which arrives only when the writer closes its end after write_all
    // returns.
    for (;;) {
        const ssize_t n = ::read(read.get(), buffer, sizeof buffer);
        if (n <= 0) {
            EXPECT_EQ(n, 0);
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    EXPECT_TRUE(result) << result.error().message();
    // Exactly two signals, and every byte received once and in order.
    EXPECT_EQ(g_signals.load(), 2);
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload);
}

TEST(ReadAll, ReadsAWholeFile) {
    testing::ScratchDir scratch;
    // 200003 bytes with a distinct tail, so a read that stopped early fails the comparison.
    std::string contents(200000, 'x');
    contents += "end";
    const auto path = scratch.write("data.bin", contents);
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    const auto read = read_all(file.get());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(*read == contents);
}

TEST(ReadAll, FailsWithTheSystemText) {
    testing::ScratchDir scratch;
    // Reading from a directory's descriptor fails with EISDIR, which surfaces as "Is a directory
    // (os error 21)".
    Fd dir(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    const auto read = read_all(dir.get());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Is a directory (os error 21)");
}

TEST(RealPath, ResolvesLinksAndDots) {
    testing::ScratchDir scratch;
    // The scratch directory is resolved as well, because its own path may run through a link; the
    // expected paths are built on the resolved base.
    const auto base = fs::path(*real_path(scratch.path()));
    scratch.write("dir/file", "x");
    fs::create_directory_symlink(scratch.path() / "dir", scratch.path() / "link");
    struct Case {
        const char* relative;
        const char* expected;
    };
    // The link is followed before ".." applies, so "link/.." resolves to the scratch directory
    // itself; an empty expected path stands for that base.
    const Case cases[] = {
        {"dir/file", "dir/file"},
        {"link/file", "dir/file"},
        {"dir/../dir/./file", "dir/file"},
        {"link/..", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        const auto resolved = real_path(scratch.path() / c.relative);
        ASSERT_TRUE(resolved) << resolved.error().message();
        EXPECT_EQ(*resolved, *c.expected == '\0' ? base : base / c.expected);
    }
}

TEST(RealPath, MissingPathFailsWithTheSystemText) {
    testing::ScratchDir scratch;
    // A missing directory partway along the path fails with ENOENT.
    const auto resolved = real_path(scratch.path() / "missing" / "file");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orbo::util
