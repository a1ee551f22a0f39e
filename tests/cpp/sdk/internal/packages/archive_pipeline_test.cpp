#include "sdk/internal/packages/archive_pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_reading.hpp"

namespace orbo::sdk::internal::packages {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LogRecord;
using testing::noise_of;
using testing::read_with_python;
using testing::ScratchDir;
using testing::sha256_hex;
using testing::text_of;
using testing::unzip_accepts;

constexpr std::size_t k_piece = 1 << 20;
constexpr const char* k_target = "orbo_sdk::internal::packages";

// Runs `body` on a thread of its own. A pipeline that never returns would
// stall the whole test binary, so past a bound far beyond any honest run (a
// few seconds) the process ends, naming the culprit, before the test's time
// limit (a minute) ends it without a word.
template <class Body>
void ends_without_hanging(Body body) {
    auto done = std::async(std::launch::async, std::move(body));
    if (done.wait_for(std::chrono::seconds(45)) != std::future_status::ready) {
        std::fprintf(stderr, "the archive pipeline never returned\n");
        std::fflush(stderr);
        std::abort();
    }
    done.get();
}

// The line that names a file that changed while it was archived.
std::string changed_warning(std::string_view name, std::size_t size) {
    return fmt::format("Warning: {} changed while it was archived; the package holds the {} bytes read\n", name, size);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Entry {
    std::string name;
    std::string contents;
    std::uint64_t size_hint;  // what the file measured when it was walked
    fs::path source = {};     // a file of the system's to pack instead of writing `contents`
};

// Small and large entries interleaved, so that a batch of small files is
// compressed long before the pieces of a large one queued ahead of it. The
// sizes sit on both sides of the piece size, some walked sizes are wrong the
// way a file that changed after the walk makes them, and the total is past
// the cap on bytes in flight, so handing over also waits for room.
std::vector<Entry> mixed_entries() {
    std::vector<Entry> entries;
    for (unsigned i = 0; i < 30; ++i) {
        // Names run backwards, so archive order cannot come from sorting them.
        std::string name = fmt::format("dir-{}/entry-{:02}.bin", i % 3, 99 - i);
        std::string contents;
        std::uint64_t hint = 0;
        switch (i % 10) {
            case 0: contents = text_of(2 * k_piece, i) + noise_of(k_piece, i) + text_of(k_piece / 2 + 7, i); break;
            case 1: contents = ""; break;
            case 2: contents = "x"; break;
            case 3: contents = text_of(3000, i); break;
            case 4: contents = text_of(k_piece - 1, i); break;
            case 5: contents = text_of(k_piece, i); break;
            case 6: contents = text_of(k_piece + 1, i); break;
            case 7: contents = text_of(900 * 1024 + 13, i), hint = 10; break;                  // grew since the walk
            case 8: contents = text_of(5000, i), hint = 3 * k_piece; break;  // shrank since the walk
            case 9: contents = noise_of(5 * k_piece / 2, i) + text_of(100, i), hint = 100; break;  // grew past a piece
        }
        if (hint == 0) hint = contents.size();
        entries.push_back({std::move(name), std::move(contents), hint});
    }
    // Files that say they are empty and are not (as many of /proc are): one
    // that went to a batch and one that the walk saw as large.
    const std::string version = read_file("/proc/version");
    entries.insert(entries.begin() + 4, {"proc/version-small", version, 0, "/proc/version"});
    entries.insert(entries.begin() + 9, {"proc/version-large", version, 3 * k_piece, "/proc/version"});
    return entries;
}

class ArchivePipelineTest : public ::testing::Test {
protected:
    // An output the writer can patch in place.
    util::Fd output(const fs::path& path) const {
        return util::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    }
    // Writes `contents` to a scratch file for the pipeline to read.
    fs::path input(const std::string& relative, const std::string& contents) const {
        return m_scratch.write("inputs/" + relative, contents);
    }
    fs::path input(const Entry& entry) const {
        return entry.source.empty() ? input(entry.name, entry.contents) : entry.source;
    }

    // Where the line's warning lines go.
    [[nodiscard]] util::Console warnings() const { return util::Console::into(m_warnings); }

    // Archives the file at `path` (`size` bytes at the walk) alone as `name`,
    // on four threads that read through `reader`; its warnings are in
    // m_warnings.
    std::vector<testing::ReadEntry> archive_alone(const std::string& name, const fs::path& path, std::size_t size,
                                                  const FileRead& reader) {
        m_warnings->clear();
        const fs::path zip = m_scratch.path() / "alone.zip";
        const util::Fd out = output(zip);
        ends_without_hanging([&] {
            ZipWriter writer(out.get(), m_time, m_scratch.path());
            ArchivePipeline pipeline(writer, warnings(), {.threads = 4, .read = reader});
            ASSERT_TRUE(pipeline.add_file(name, path, size));
            const auto finished = pipeline.finish();
            ASSERT_TRUE(finished) << finished.error().display();
        });
        return read_with_python(zip);
    }

    ScratchDir m_scratch;
    DosTime m_time = dos_time_from_unix(1'700'000'000);
    std::shared_ptr<std::string> m_warnings = std::make_shared<std::string>();
};

TEST_F(ArchivePipelineTest, EntriesComeOutInSubmissionOrderAndTheArchiveIsSound) {
    struct Case {
        unsigned threads;
        std::vector<Entry> entries;
    };
    const std::vector<Entry> mixed = mixed_entries();
    const std::vector<Case> cases = {{1, mixed}, {2, mixed}, {8, mixed}, {4, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} threads, {} entries", c.threads, c.entries.size()));
        const fs::path zip = m_scratch.path() / fmt::format("out-{}-{}.zip", c.threads, c.entries.size());
        const util::Fd out = output(zip);
        ASSERT_TRUE(out.valid());
        ends_without_hanging([&] {
            ZipWriter writer(out.get(), m_time, m_scratch.path());
            ArchivePipeline pipeline(writer, warnings(), {.threads = c.threads});
            for (const auto& e : c.entries) ASSERT_TRUE(pipeline.add_file(e.name, input(e), e.size_hint)) << e.name;
            const auto finished = pipeline.finish();
            EXPECT_TRUE(finished) << finished.error().display();
        });

        // Python reads every entry in full, so a piece joined to the wrong
        // entry, a seam between pieces that breaks the stream, or a wrong CRC
        // or size all show up here.
        const auto read = read_with_python(zip);
        ASSERT_EQ(read.size(), c.entries.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            SCOPED_TRACE(c.entries[i].name);
            EXPECT_EQ(read[i].name, c.entries[i].name);
            EXPECT_EQ(read[i].size, c.entries[i].contents.size());
            EXPECT_EQ(read[i].sha256, sha256_hex(c.entries[i].contents));
            EXPECT_EQ(read[i].method, 8);
        }
        // unzip exits with a warning on an archive without entries, however
        // well formed; Python has already read that one's end records.
        if (!c.entries.empty()) {
            EXPECT_TRUE(unzip_accepts(zip));
        }
        // Walked sizes that are wrong, or files of /proc that say they are
        // empty, are no change.
        EXPECT_EQ(*m_warnings, "");
    }
}

struct stat stat_of(const fs::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info;
}

// Waits until the clock that file change times come from has moved past
// `info`'s: a change made after this gives the file another change time.
void past_change_time_of(const struct stat& info) {
    timespec now{};
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec < info.st_ctim.tv_sec ||
             (now.tv_sec == info.st_ctim.tv_sec && now.tv_nsec <= info.st_ctim.tv_nsec));
}

// Waits for the change time's coarse tick to move past the file's, so that
// writing to it now gives it another change time on any kernel.
void after_its_change_time(const fs::path& path) { past_change_time_of(stat_of(path)); }

// What happens to a file while the line reads it, at the first read of one
// offset (`at`) in it.
enum class Change {
    None,
    ShortRead,  // the reads of the piece at `at` find the file ending at `kept`; the file stays as it is
    CutShort,  // truncated to `kept` bytes just before that read
    Appended,  // a tail added just before that read
    RewrittenInPlace,  // other bytes of the same size written just before that read
    // Every read from `at` on is spoiled as a truncation that races it
    // spoils it: the file is cut to `kept` bytes and written back, and the
    // read copies zeros from `kept` on.
    ZerosOnEveryRead,
    // That read copies zeros from `kept` on and the file's stamp stays as it
    // was, as when a file cut short and restored within one tick of a coarse
    // clock keeps its change time; later reads are pread's.
    ZerosOnceUnseen,
    ModeChanged,  // chmod just before that read: its bytes stay as they are
    RenamedOver,  // another file renamed over its path just before that read
    Deleted,  // unlinked just before that read
};

// Makes a piece come back short, or changes the file just before one of its
// reads, as a program that re-saves it would; every other read is pread's.
class ChangingReads {
public:
    ChangingReads(fs::path path, Change change, std::uint64_t at, std::uint64_t kept)
        : m_path(std::move(path)), m_inode(stat_of(m_path).st_ino), m_change(change), m_at(at), m_kept(kept) {}

    FileRead reader() {
        return [this](int fd, void* into, std::size_t size, off_t offset) -> ssize_t {
            struct stat info{};
            ::fstat(fd, &info);
            const auto from = static_cast<std::uint64_t>(offset);
            if (info.st_ino != m_inode || from < m_at) return ::pread(fd, into, size, offset);
            if (m_change == Change::ShortRead) {
                if (from >= m_kept) return from < m_at + k_piece ? 0 : ::pread(fd, into, size, offset);
                return ::pread(fd, into, std::min<std::uint64_t>(size, m_kept - from), offset);
            }
            if (m_change == Change::ZerosOnEveryRead) {
                cut_and_restore();
                return zeros_from_kept(::pread(fd, into, size, offset), into, from);
            }
            if (m_change == Change::ZerosOnceUnseen && from == m_at) {
                bool first = false;
                std::call_once(m_once, [&] { first = true; });
                const ssize_t n = ::pread(fd, into, size, offset);
                return first ? zeros_from_kept(n, into, from) : n;
            }
            if (from == m_at) std::call_once(m_once, [this] { change(); });
            return ::pread(fd, into, size, offset);
        };
    }

private:
    // Zeros over the bytes of a read (`n` of them at `from`) from `m_kept` on.
    ssize_t zeros_from_kept(ssize_t n, void* into, std::uint64_t from) const {
        if (n <= 0 || from + static_cast<std::uint64_t>(n) <= m_kept) return n;
        const std::uint64_t skip = from < m_kept ? m_kept - from : 0;
        std::memset(static_cast<char*>(into) + skip, 0, static_cast<std::size_t>(n) - skip);
        return n;
    }

    void cut_and_restore() const {
        const std::string whole = read_file(m_path);
        const util::Fd file(::open(m_path.c_str(), O_WRONLY));
        (void)::ftruncate(file.get(), static_cast<off_t>(m_kept));
        (void)::pwrite(file.get(), whole.data() + m_kept, whole.size() - m_kept, static_cast<off_t>(m_kept));
    }

    void change() const {
        const util::Fd file(::open(m_path.c_str(), O_WRONLY));
        switch (m_change) {
            case Change::CutShort: (void)::ftruncate(file.get(), static_cast<off_t>(m_kept)); break;
            case Change::Appended: (void)::pwrite(file.get(), "tail", 4, stat_of(m_path).st_size); break;
            case Change::RewrittenInPlace: {
                // The change time moves on only with the clock's coarse tick.
                const struct stat before = stat_of(m_path);
                past_change_time_of(before);
                const std::string other(static_cast<std::size_t>(before.st_size), 'r');
                (void)::pwrite(file.get(), other.data(), other.size(), 0);
                break;
            }
            case Change::ModeChanged: (void)::chmod(m_path.c_str(), 0600); break;
            case Change::RenamedOver: {
                const fs::path other = m_path.string() + ".new";
                std::ofstream(other) << "another file";
                fs::rename(other, m_path);
                break;
            }
            case Change::Deleted: fs::remove(m_path); break;
            case Change::None:
            case Change::ShortRead:
            case Change::ZerosOnEveryRead:
            case Change::ZerosOnceUnseen: break;
        }
    }

    fs::path m_path;
    ino_t m_inode;
    Change m_change;
    std::uint64_t m_at;
    std::uint64_t m_kept;
    std::once_flag m_once;
};

// An entry is one reading of its file, front to back: a file that ends in a
// middle piece ends its entry there, whatever the pieces after it read, a
// range that no reading of could be read unspoiled ends it too, and a file
// whose bytes changed while it was read is named in a warning line; one only
// renamed, deleted or given another mode, in a debug record.
TEST_F(ArchivePipelineTest, AnEntryIsOneReadingOfItsFileAndAChangedFileIsNamed) {
    struct Case {
        const char* name;
        std::size_t size;  // walked and opened
        Change change;
        std::uint64_t at;  // the change comes at the first read of this offset
        std::uint64_t kept;  // where the file ends: ShortRead, CutShort
        unsigned threads;
    };
    const std::size_t large = 4 * k_piece + 12345;
    const std::vector<Case> cases = {
        {"a large file that stays", large, Change::None, 0, 0, 4},
        {"a middle piece reads short", large, Change::ShortRead, 2 * k_piece, 2 * k_piece + 1000, 1},
        {"a middle piece reads short, side by side", large, Change::ShortRead, 2 * k_piece, 2 * k_piece + 1000, 8},
        {"a middle piece reads nothing", large, Change::ShortRead, k_piece, k_piece, 4},
        {"the first piece reads short", large, Change::ShortRead, 0, 77, 4},
        {"the piece before the last reads short", large, Change::ShortRead, 3 * k_piece, 3 * k_piece + 1, 4},
        {"cut short before a middle piece", large, Change::CutShort, 2 * k_piece, 2 * k_piece + 99, 4},
        {"cut to nothing before the first piece", large, Change::CutShort, 0, 0, 4},
        {"appended to before the last piece", large, Change::Appended, 4 * k_piece, 0, 4},
        {"rewritten in place before a middle piece", large, Change::RewrittenInPlace, 2 * k_piece, 0, 1},
        {"a small file that stays", 5000, Change::None, 0, 0, 4},
        {"a small file reads short", 5000, Change::ShortRead, 0, 1200, 4},
        {"a small file cut short", 5000, Change::CutShort, 0, 10, 4},
        {"a small file appended to", 5000, Change::Appended, 0, 0, 4},
        {"a small file rewritten in place", 5000, Change::RewrittenInPlace, 0, 0, 4},
        // The entry ends where the spoiled readings begin, at the piece or at
        // the one byte of it that was read on with the piece before.
        {"every reading of a middle piece spoiled", large, Change::ZerosOnEveryRead, 2 * k_piece, 2 * k_piece + 608, 1},
        {"every reading of a middle piece spoiled, side by side", large, Change::ZerosOnEveryRead, 2 * k_piece,
         2 * k_piece + 608, 4},
        {"zeros read under an unchanged stamp in a middle piece", large, Change::ZerosOnceUnseen, 2 * k_piece,
         2 * k_piece + 608, 4},
        {"zeros read under an unchanged stamp in a small file", 5000, Change::ZerosOnceUnseen, 0, 608, 4},
        {"a large file's mode changed", large, Change::ModeChanged, 2 * k_piece, 0, 4},
        {"a large file renamed over", large, Change::RenamedOver, 2 * k_piece, 0, 4},
        {"a large file deleted", large, Change::Deleted, 2 * k_piece, 0, 4},
        {"a small file's mode changed", 5000, Change::ModeChanged, 0, 0, 4},
        {"a small file renamed over", 5000, Change::RenamedOver, 0, 0, 4},
        {"a small file deleted", 5000, Change::Deleted, 0, 0, 4},
    };
    const std::map<std::size_t, std::string> originals{{large, text_of(large, 3)}, {5000, text_of(5000, 3)}};
    const std::string after = text_of(2 * k_piece, 4);
    const fs::path after_path = input("after.txt", after);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& original = originals.at(c.size);
        const fs::path path = input("changing.txt", original);
        std::string expected = original;
        switch (c.change) {
            case Change::None:
            case Change::ZerosOnceUnseen:
            case Change::ModeChanged:
            case Change::RenamedOver:
            case Change::Deleted: break;
            case Change::ShortRead:
            case Change::CutShort: expected.resize(c.kept); break;
            case Change::Appended: expected += "tail"; break;
            case Change::RewrittenInPlace: expected = original.substr(0, c.at) + std::string(c.size - c.at, 'r'); break;
            case Change::ZerosOnEveryRead: expected.resize(c.at); break;
        }
        ChangingReads reads(path, c.change, c.at, c.kept);
        const fs::path zip = m_scratch.path() / "out.zip";
        const util::Fd out = output(zip);
        m_warnings->clear();
        LogCapture logs;
        ends_without_hanging([&] {
            ZipWriter writer(out.get(), m_time, m_scratch.path());
            ArchivePipeline pipeline(writer, warnings(), {.threads = c.threads, .read = reads.reader()});
            ASSERT_TRUE(pipeline.add_file("before.txt", input("before.txt", "before"), 6));
            ASSERT_TRUE(pipeline.add_file("changing.txt", path, c.size));
            ASSERT_TRUE(pipeline.add_file("after.txt", after_path, after.size()));
            const auto finished = pipeline.finish();
            ASSERT_TRUE(finished) << finished.error().display();
        });
        const auto read = read_with_python(zip);
        ASSERT_EQ(read.size(), 3u);
        EXPECT_EQ(read[0].sha256, sha256_hex("before"));
        EXPECT_EQ(read[1].name, "changing.txt");
        // The byte at `at` may have been read on in order with the piece before.
        if (c.change == Change::ZerosOnEveryRead && read[1].size == c.at + 1) expected = original.substr(0, c.at + 1);
        EXPECT_EQ(read[1].size, expected.size());
        EXPECT_EQ(read[1].sha256, sha256_hex(expected)) << "the entry is not what one reading of the file gives";
        EXPECT_EQ(read[2].sha256, sha256_hex(after));
        EXPECT_EQ(*m_warnings, expected == original ? "" : changed_warning("changing.txt", expected.size()));
        std::vector<LogRecord> expected_records;
        if (c.change == Change::ModeChanged || c.change == Change::RenamedOver || c.change == Change::Deleted) {
            expected_records.push_back({"DEBUG", k_target,
                                        fmt::format("changing.txt was renamed, deleted or given another mode while "
                                                    "it was archived; its contents did not change: the package "
                                                    "holds all its {} bytes",
                                                    c.size)});
        }
        std::vector<LogRecord> records;
        for (const LogRecord& record : logs.of(k_target)) {
            if (record.level != "TRACE") records.push_back(record);
        }
        EXPECT_EQ(records, expected_records);
    }
}

// Pieces read side by side at different times are not joined: the first
// piece is read only once the second one was, and the file was rewritten in
// between. Joined, they gave the new version's head with the old one's tail,
// a file that never was.
TEST_F(ArchivePipelineTest, PiecesReadAtDifferentTimesAreNotJoined) {
    const std::size_t size = 4 * k_piece + 4321;
    const std::string old_version = text_of(size, 21);
    const std::string new_version = text_of(size, 22);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const fs::path path = input("rewritten.txt", old_version);
        const ino_t inode = stat_of(path).st_ino;
        std::mutex mutex;
        std::condition_variable second_read;
        bool second_done = false;
        std::once_flag rewrite;
        const FileRead reader = [&](int fd, void* into, std::size_t want, off_t offset) -> ssize_t {
            struct stat info{};
            ::fstat(fd, &info);
            if (info.st_ino == inode && offset == 0) {
                std::call_once(rewrite, [&] {
                    std::unique_lock lock(mutex);
                    second_read.wait_for(lock, std::chrono::seconds(10), [&] { return second_done; });
                    // Time for the second piece's reading to end with its stamp.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    after_its_change_time(path);
                    const util::Fd file(::open(path.c_str(), O_WRONLY));
                    (void)::pwrite(file.get(), new_version.data(), new_version.size(), 0);
                });
            }
            const ssize_t n = ::pread(fd, into, want, offset);
            if (info.st_ino == inode && static_cast<std::size_t>(offset) == k_piece) {
                std::lock_guard lock(mutex);
                second_done = true;
                second_read.notify_all();
            }
            return n;
        };
        const auto read = archive_alone("rewritten.txt", path, size, reader);
        ASSERT_EQ(read.size(), 1u);
        // The first piece read the new version, so the entry is all of it.
        EXPECT_EQ(read[0].size, size);
        EXPECT_EQ(read[0].sha256, sha256_hex(new_version))
            << (read[0].sha256 == sha256_hex(old_version) ? "the old version" : "the two versions joined");
        EXPECT_EQ(*m_warnings, changed_warning("rewritten.txt", size));
    }
}

// A file appended to faster than it is read: on every read that reaches past
// its size at opening, a MiB more. Its reading ends 64 MiB past that size,
// with a warning, rather than when the writer stops.
TEST_F(ArchivePipelineTest, AFileThatKeepsGrowingIsReadUpToABound) {
    constexpr std::uint64_t k_margin = 64 << 20;
    for (const std::size_t size : {std::size_t{5000}, 3 * k_piece + 5}) {
        SCOPED_TRACE(fmt::format("{} bytes at opening", size));
        const fs::path path = input("growing.txt", text_of(size, 31));
        const ino_t inode = stat_of(path).st_ino;
        std::mutex mutex;
        std::set<off_t> seen;  // offsets whose reads have appended
        std::uint64_t appended = 0;
        const FileRead reader = [&](int fd, void* into, std::size_t want, off_t offset) -> ssize_t {
            struct stat info{};
            ::fstat(fd, &info);
            std::lock_guard lock(mutex);
            // Each new offset's first read finds a MiB more (then reading it
            // again finds the file unchanged), up to far past the bound, so
            // that a reading that chases the file ends too.
            if (info.st_ino == inode && offset + want > size && seen.insert(offset).second && appended < 2 * k_margin) {
                const std::string more = text_of(k_piece, static_cast<unsigned>(appended >> 20));
                const util::Fd file(::open(path.c_str(), O_WRONLY | O_APPEND));
                (void)::write(file.get(), more.data(), more.size());
                appended += more.size();
            }
            return ::pread(fd, into, want, offset);
        };
        const auto read = archive_alone("growing.txt", path, size, reader);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_GT(read[0].size, size);
        EXPECT_LE(read[0].size, size + k_margin);
        const std::string whole = read_file(path);
        ASSERT_GE(whole.size(), read[0].size);
        EXPECT_EQ(read[0].sha256, sha256_hex(whole.substr(0, read[0].size)));
        EXPECT_EQ(*m_warnings, changed_warning("growing.txt", read[0].size));
        fs::remove(path);
    }
}

// A file caught in the middle of a save: the walk's stat saw it whole, and
// when it is opened the saving program has cut it short and written part of
// it again. Its reading is sound (nothing changes while it is read), so only
// the walk's stat tells: the entry holds what the opening found, and the
// file is named as changed. One that is as the walk saw it is not named.
TEST_F(ArchivePipelineTest, AFileChangedBetweenTheWalkAndItsOpeningIsNamed) {
    struct Case {
        const char* name;
        std::size_t walked;  // its size when the walk saw it
        std::size_t saved;  // what is written of it again when it is opened
        bool rewritten;  // the same size again, other bytes
    };
    const std::size_t large = 3 * k_piece + 5;
    const std::vector<Case> cases = {
        {"a small file as the walk saw it", 5000, 5000, false},
        {"a small file cut to nothing", 5000, 0, false},
        {"a small file half saved", 5000, 2000, false},
        {"a small file saved again whole, other bytes", 5000, 5000, true},
        {"a large file as the walk saw it", large, large, false},
        {"a large file cut to nothing", large, 0, false},
        {"a large file half saved", large, k_piece + 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = text_of(c.walked, 21);
        const fs::path path = input("saved.txt", original);
        const struct stat seen = stat_of(path);
        std::string now = original.substr(0, c.saved);
        if (c.rewritten) {
            past_change_time_of(seen);
            now = text_of(c.saved, 22);
        }
        if (c.saved != c.walked || c.rewritten) {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << now;
        }
        const fs::path zip = m_scratch.path() / "out.zip";
        const util::Fd out = output(zip);
        m_warnings->clear();
        ends_without_hanging([&] {
            ZipWriter writer(out.get(), m_time, m_scratch.path());
            ArchivePipeline pipeline(writer, warnings(), {.threads = 4});
            const Stamp walked = stamp_of(seen);
            ASSERT_TRUE(pipeline.add_file("saved.txt", WalkedFile{.path = path, .size = c.walked, .walked = walked}));
            const auto finished = pipeline.finish();
            ASSERT_TRUE(finished) << finished.error().display();
        });
        const auto read = read_with_python(zip);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].sha256, sha256_hex(now));
        const bool changed = c.saved != c.walked || c.rewritten;
        EXPECT_EQ(*m_warnings, changed ? fmt::format("Warning: saved.txt changed while it was archived; the package "
                                                     "holds the {} bytes read\n",
                                                     now.size())
                                       : "");
    }
}

// The process's resident memory in KiB, now ("VmRSS") or at its peak ("VmHWM").
std::size_t memory_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::stoul(line.substr(field.size() + 1));
    }
    return 0;
}

// Files that were empty when they were walked and hold a MiB of noise when
// they are opened: a batch holds what its files cost at the walk, so however
// much they grew, the line's memory stays near its cap on bytes in flight.
TEST_F(ArchivePipelineTest, FilesThatGrewSinceTheWalkDoNotSwellItsMemory) {
    const fs::path grown = input("grown.bin", noise_of(k_piece, 5));
    const util::Fd out(::open("/dev/null", O_WRONLY));
    ASSERT_TRUE(out.valid());
    // The peak starts afresh from here.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = memory_kib("VmRSS:");
    ends_without_hanging([&] {
        ZipWriter writer(out.get(), m_time, m_scratch.path());
        ArchivePipeline pipeline(writer, warnings(), {.threads = 4});
        for (int i = 0; i < 192; ++i) ASSERT_TRUE(pipeline.add_file(fmt::format("grown-{:03}.bin", i), grown, 0));
        const auto finished = pipeline.finish();
        ASSERT_TRUE(finished) << finished.error().display();
    });
    const std::size_t peak = memory_kib("VmHWM:");
    // The cap is 16 MiB, and each thread has a piece's room of its own
    // (a few MiB were seen); batches charged for what their files hold when
    // they are opened took 64 MiB each, three at a time.
    EXPECT_LT(peak - before, 40u << 10) << "peak " << peak << " KiB, " << before << " KiB before";
}

// A file that reads fine until its first byte fails: the process's "mem" is a
// regular file whose offset 0 is never mapped. (Not through /proc/self, a
// link, which the line does not follow.)
const std::string k_unreadable = fmt::format("/proc/{}/mem", ::getpid());
constexpr const char* k_unreadable_text = "Failed to create zip file: Input/output error (os error 5)";

TEST_F(ArchivePipelineTest, ReadErrorEndsTheLineWithItsText) {
    struct Case {
        unsigned threads;
        std::size_t entries_before;  // taken from the mixed set, still in the works
        std::uint64_t walked_size;  // below a piece it goes to a batch, else it is read in pieces
    };
    const std::vector<Entry> mixed = mixed_entries();
    for (const Case c : {Case{1, 0, 0}, Case{4, 0, 0}, Case{1, 12, 0}, Case{4, 12, 0}, Case{4, 0, 2 * k_piece},
                         Case{4, 12, 2 * k_piece}}) {
        SCOPED_TRACE(
            fmt::format("{} threads, {} entries before, walked at {}", c.threads, c.entries_before, c.walked_size));
        const util::Fd out = output(m_scratch.path() / "out.zip");
        ASSERT_TRUE(out.valid());
        ends_without_hanging([&] {
            ZipWriter writer(out.get(), m_time, m_scratch.path());
            ArchivePipeline pipeline(writer, warnings(), {.threads = c.threads});
            for (std::size_t i = 0; i < c.entries_before; ++i) {
                ASSERT_TRUE(pipeline.add_file(mixed[i].name, input(mixed[i]), mixed[i].size_hint));
            }
            ASSERT_TRUE(pipeline.add_file("broken.txt", k_unreadable, c.walked_size));
            // Files after it are read or refused, but none makes it into the
            // archive, and finishing reports the failure instead of completing it.
            for (int i = 0; i < 40; ++i) {
                const std::string name = fmt::format("later-{}.txt", i);
                if (!pipeline.add_file(name, input(name, text_of(100000, i)), 100000)) break;
            }
            const auto finished = pipeline.finish();
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error().display(), k_unreadable_text);
        });
    }
}

// Files are opened and read on the workers, side by side, yet the line
// reports what the walk order meets first, whichever worker got there first.
TEST_F(ArchivePipelineTest, TheFirstFailureInOrderIsTheOneReported) {
    const fs::path missing = m_scratch.path() / "missing.txt";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const util::Fd out = output(m_scratch.path() / "out.zip");
        ends_without_hanging([&] {
            LogCapture logs;
            ZipWriter writer(out.get(), m_time, m_scratch.path());
            ArchivePipeline pipeline(writer, warnings(), {.threads = 4});
            // A slow piece first, then the failure in its own item, then a
            // batch that fails at once: the later failure comes in first.
            ASSERT_TRUE(pipeline.add_file("slow.bin", input("slow.bin", text_of(k_piece * 3 / 2, 1)), k_piece * 3 / 2));
            ASSERT_TRUE(pipeline.add_warning("first warning"));
            ASSERT_TRUE(pipeline.add_file("broken.txt", k_unreadable, 2 * k_piece));
            // The line may have failed by now: these may be refused.
            (void)pipeline.add_warning("never told");
            (void)pipeline.add_file("missing.txt", missing, 10);
            const auto finished = pipeline.finish();
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error().display(), k_unreadable_text);
            EXPECT_EQ(logs.of(k_target), (std::vector<LogRecord>{{"WARN", k_target, "first warning"}}));
        });
    }
}

TEST_F(ArchivePipelineTest, FailuresQueuedByTheCallerComeInTheirPlace) {
    const std::vector<Entry> mixed = mixed_entries();
    const util::Fd out = output(m_scratch.path() / "out.zip");
    ends_without_hanging([&] {
        LogCapture logs;
        ZipWriter writer(out.get(), m_time, m_scratch.path());
        ArchivePipeline pipeline(writer, warnings(), {.threads = 4});
        for (std::size_t i = 0; i < 8; ++i) {
            ASSERT_TRUE(pipeline.add_file(mixed[i].name, input(mixed[i]), mixed[i].size_hint));
            ASSERT_TRUE(pipeline.add_warning(fmt::format("after {}", i)));
        }
        pipeline.add_failure(ZipError::path_strip());
        // Nothing is taken after a queued failure.
        EXPECT_FALSE(pipeline.add_warning("too late"));
        EXPECT_FALSE(pipeline.add_file("late.txt", input("late.txt", "late"), 4));
        const auto finished = pipeline.finish();
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(), ZipError::path_strip());
        std::vector<LogRecord> expected;
        for (std::size_t i = 0; i < 8; ++i) expected.push_back({"WARN", k_target, fmt::format("after {}", i)});
        EXPECT_EQ(logs.of(k_target), expected);
    });
}

TEST_F(ArchivePipelineTest, WriteErrorEndsTheLineWithItsText) {
    // Incompressible entries well past the cap on bytes in flight: once the
    // writer has failed nothing drains, so a caller that were not told would
    // wait for room forever.
    const std::string noise = noise_of(1 << 20, 7);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(fmt::format("{} threads", threads));
        const util::Fd out(::open("/dev/full", O_WRONLY));
        ASSERT_TRUE(out.valid());
        ends_without_hanging([&] {
            ZipWriter writer(out.get(), m_time, m_scratch.path());
            ArchivePipeline pipeline(writer, warnings(), {.threads = threads});
            bool refused = false;
            for (int i = 0; i < 40 && !refused; ++i) {
                const std::string name = fmt::format("noise-{:02}.bin", i);
                refused = !pipeline.add_file(name, input(name, noise), noise.size());
            }
            ASSERT_TRUE(refused) << "40 MiB were queued behind a writer that cannot write";
            const auto finished = pipeline.finish();
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error().display(), "Failed to create zip file: No space left on device (os error 28)");
        });
    }
}

TEST_F(ArchivePipelineTest, AbandonedPipelineStopsItsThreadsAndLeavesTheArchiveUnfinished) {
    struct Case {
        unsigned threads;
        int noise_entries;  // queued and mostly not yet compressed when it is dropped
    };
    const std::string noise = noise_of(1 << 20, 11);
    for (const Case c : {Case{1, 0}, Case{4, 0}, Case{1, 12}, Case{4, 12}}) {
        SCOPED_TRACE(fmt::format("{} threads, {} entries", c.threads, c.noise_entries));
        const fs::path zip = m_scratch.path() / "out.zip";
        const util::Fd out = output(zip);
        ASSERT_TRUE(out.valid());
        ends_without_hanging([&] {
            ZipWriter writer(out.get(), m_time, m_scratch.path());
            ArchivePipeline pipeline(writer, warnings(), {.threads = c.threads});
            for (int i = 0; i < c.noise_entries; ++i) {
                const std::string name = fmt::format("noise-{:02}.bin", i);
                ASSERT_TRUE(pipeline.add_file(name, input(name, noise), noise.size()));
            }
            ASSERT_TRUE(pipeline.add_file("last.txt", input("last.txt", "last"), 4));
        });
        // Only a finished pipeline finishes the archive.
        EXPECT_FALSE(unzip_accepts(zip));
    }
}

}  // namespace
}  // namespace orbo::sdk::internal::packages
