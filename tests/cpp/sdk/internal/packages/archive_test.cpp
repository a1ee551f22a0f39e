/*
 * Tests create_zip_from_directory end to end: each test writes a project tree under a scratch
 * directory, archives it, then reads the archive back with Python, unzip, zlib inflation or its
 * own local-header scan, and checks names, bytes, modes, times, log records and warning text. The
 * ArchiveTest fixture owns the scratch tree and records every file written, so a test can copy its
 * expectations from it. It also collects the archive's console warnings in a shared string.
 * Separate ZipFormat tests check DOS time packing, error texts and link resolution on their own.
 * Several tests race the archiver against other threads or drop privileges, so they loop or go
 * through run_unprivileged.
 */
#include "sdk/internal/packages/archive.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "sdk/internal/packages/piece_deflater.hpp"
#include "sdk/internal/packages/walker.hpp"
#include "sdk/internal/packages/zip_writer.hpp"
#include "support/deflate_reference.hpp"
#include "support/error_forms.hpp"
#include "support/log_capture.hpp"
#include "support/prefix_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "support/zip_reading.hpp"
#include "util/page_buffer.hpp"

namespace orbo::sdk::internal::packages {
namespace {

namespace fs = std::filesystem;
using testing::inflate_whole;
using testing::LogCapture;
using testing::LogRecord;
using testing::noise_of;
using testing::PrefixWriter;
using testing::read_with_python;
using testing::ReadEntry;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::sha256_hex;
using testing::text_of;
using testing::unzip_accepts;

// The logging target the archive's records carry; logs.of filters captured records by it.
constexpr const char* k_target = "orbo_sdk::internal::packages";

// Formats a Unix time as UTC "YYYY-MM-DD HH:MM:SS" with the seconds rounded down to even, matching
// DOS times' two-second steps: 59 s becomes 58. The fields are fixed-width and zero-padded, so
// string order equals time order, which the bounds checks in the first test rely on.
std::string dos_text(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec / 2 * 2);
}

// Lists, relative to root and in the walker's own order, the files the Walker yields below the
// root. Depth 0 is the root itself, other kinds are dropped, and items that test false are
// skipped.
std::vector<std::string> walked_file_names(const fs::path& root) {
    std::vector<std::string> names;
    Walker walker(root);
    while (auto item = walker.next()) {
        if (*item && (*item)->depth > 0 && (*item)->kind == EntryKind::File) {
            names.push_back((*item)->path.lexically_relative(root).string());
        }
    }
    return names;
}

using Bytes = std::vector<unsigned char>;

// Each entry's compressed data as the archive holds it, by name: read from
// the local headers in order, whose sizes the writer fills in (below 4 GiB).
std::map<std::string, Bytes> raw_entries(const fs::path& zip) {
    std::ifstream in(zip, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reads a little-endian integer `bytes` wide at offset `at`: bytes 0x34 0x12 give 0x1234.
    const auto number = [&](std::size_t at, int bytes) {
        std::uint32_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
        return static_cast<std::size_t>(value);
    };
    std::map<std::string, Bytes> entries;
    // A ZIP local file header is 30 fixed bytes, with the compressed size at offset 18, the name
    // length at 26 and the extra length at 28. The scan stops at the first record that is not a
    // local header, which is where the central directory begins.
    for (std::size_t at = 0; at + 30 <= data.size() && data.compare(at, 4, "PK\x03\x04") == 0;) {
        const std::size_t name_size = number(at + 26, 2);
        const std::size_t start = at + 30 + name_size + number(at + 28, 2);
        const std::size_t size = number(at + 18, 4);
        entries[data.substr(at + 30, name_size)] = Bytes(data.begin() + start, data.begin() + start + size);
        // The next header must start right after this entry's data; anything else there ends the
        // scan.
        at = start + size;
    }
    return entries;
}

// A scratch directory holds project/ as the source and out/ for package.zip, and HOME points into
// the scratch directory for the fixture's lifetime.
class ArchiveTest : public ::testing::Test {
protected:
    // SetUp only creates the source folder; out/ was already made by the m_out_dir initialiser
    // during construction.
    void SetUp() override { fs::create_directories(source()); }
    [[nodiscard]] fs::path source() const { return m_scratch.path() / "project"; }
    [[nodiscard]] fs::path zip() const { return m_scratch.path() / "out" / "package.zip"; }
    // Writes the file, creating its parent folders, and records it in m_contents, so a test can
    // snapshot what the archive should hold before adding files that must be left out. A "../"
    // path places a file beside the project.
    void write(const std::string& relative, const std::string& contents) const {
        const fs::path target = source() / relative;
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << contents;
        m_contents[relative] = contents;
    }
    // Every read-back entry must hold exactly the bytes written under its name.
    void expect_contents(const std::vector<ReadEntry>& entries, const std::map<std::string, std::string>& expected) {
        std::map<std::string, std::string> got;
        for (const auto& e : entries) got[e.name] = e.sha256;
        std::map<std::string, std::string> want;
        for (const auto& [name, contents] : expected) want[name] = sha256_hex(contents);
        EXPECT_EQ(got, want);
    }

    // Where the archive's warning lines go.
    [[nodiscard]] util::Console warnings() const { return util::Console::into(m_warnings); }

    // Declared first so it is built before m_home and m_out_dir, whose initialisers use its path;
    // moving it below them would read an unbuilt ScratchDir.
    ScratchDir m_scratch;
    ScopedEnv m_home{"HOME", m_scratch.path().c_str()};
    // Mutable because write is const.
    mutable std::map<std::string, std::string> m_contents;
    std::shared_ptr<std::string> m_warnings = std::make_shared<std::string>();
    // Kept only for its side effect of creating the output folder at construction.
    bool m_out_dir = fs::create_directories(m_scratch.path() / "out");
};

TEST_F(ArchiveTest, HoldsTheWalkedFilesWithOneTimeAndMode) {
    write("a/b/c.txt", "nested");
    write("top.txt", "top");
    write("empty.txt", "");
    // Sizes at and just past 128 KiB, and one spanning several such blocks, exercise the
    // boundaries between blocks.
    write("exactly-one-block.bin", text_of(128 * 1024, 1));
    write("one-block-and-a-byte.bin", text_of(128 * 1024 + 1, 2));
    write("several-blocks.txt", text_of(700 * 1024 + 17, 3));
    write("caf\xC3\xA9.txt", "accent");
    write("run.sh", "#!/bin/sh\n");
    ::chmod((source() / "top.txt").c_str(), 0644);
    ::chmod((source() / "run.sh").c_str(), 0700);
    // The snapshot is taken here, so the hidden, ignored and empty-directory items made next are
    // expected to be absent.
    const auto expected = m_contents;
    // Left out: hidden entries, ignored files, empty directories.
    write(".env", "SECRET=1");
    write(".git/config", "[core]");
    // This file lists *.log, which is what keeps debug.log out.
    write(".ignore", "*.log\n");
    write("debug.log", "noise");
    fs::create_directories(source() / "empty-dir");

    LogCapture logs;
    // The archive's single timestamp must fall between these two readings, compared at DOS
    // resolution.
    const std::time_t before = std::time(nullptr);
    const auto result = create_zip_from_directory(source(), zip(), warnings());
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(result) << result.error().display();

    const auto entries = read_with_python(zip());
    ASSERT_FALSE(entries.empty());
    expect_contents(entries, expected);
    EXPECT_TRUE(unzip_accepts(zip()));
    std::vector<std::string> names;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        names.push_back(e.name);
        // Every entry gets 0o100755, a regular file with rwxr-xr-x, whatever its own mode: top.txt
        // at 0644 and run.sh at 0700 come out the same.
        EXPECT_EQ(e.mode, "0o100755");
        // Method 8 is Deflate, and it is used even for the empty file.
        EXPECT_EQ(e.method, 8);
        EXPECT_EQ(e.time, entries.front().time);
        // The UTF-8 flag is set only for the one name that is not plain ASCII.
        EXPECT_EQ(e.utf8_flag, e.name == "caf\xC3\xA9.txt");
    }
    EXPECT_GE(entries.front().time, dos_text(before));
    EXPECT_LE(entries.front().time, dos_text(after));
    // In walk order, not sorted.
    EXPECT_EQ(names, walked_file_names(source()));

    // There must be exactly these two INFO records, the second giving the size of the finished
    // file.
    const std::vector<LogRecord> records{
        {"INFO", k_target, "Creating zipfile for package from folder: " + source().string()},
        {"INFO", k_target, fmt::format("Created package is {} bytes", fs::file_size(zip()))}};
    EXPECT_EQ(logs.of(k_target), records);
    EXPECT_EQ(*m_warnings, "") << "no file changed while it was archived";
}

// Every file is compressed by pieces of 1 MiB, each on its own, joined into
// one Deflate stream: its data in the archive is exactly those pieces' data
// one after another, and zlib, Python and unzip all read it back.
TEST_F(ArchiveTest, FilesAreDeflatedInPiecesJoinedIntoOneStream) {
    constexpr std::size_t k_piece = 1 << 20;
    const std::string text = text_of(3 * k_piece + 5, 1);
    write("several-pieces.txt", text);
    // The file is 1 MiB of text, then 1 MiB of noise, then 300000 text bytes, so one piece is
    // text, the next is noise and the last is text again.
    write("noise-between-text.bin", text.substr(0, k_piece) + noise_of(k_piece, 2) + text.substr(9, 300000));
    write("exactly-one-piece.txt", text.substr(0, k_piece));
    write("exactly-two-pieces.txt", text.substr(0, 2 * k_piece));
    write("one-piece-and-a-byte.txt", text.substr(0, k_piece + 1));
    write("noise.bin", noise_of(300000, 3));
    write("small.txt", text.substr(0, 5000));
    write("empty.txt", "");
    const auto contents = m_contents;
    ASSERT_TRUE(create_zip_from_directory(source(), zip(), warnings()));

    // These compressed bytes come straight from the archive, for comparison with an independent
    // piece-by-piece deflation.
    const auto raw = raw_entries(zip());
    ASSERT_EQ(raw.size(), contents.size());
    PieceDeflater deflater;
    for (const auto& [name, data] : contents) {
        SCOPED_TRACE(name);
        util::PageBuffer pieces;
        std::size_t at = 0;
        // Rebuilds each file's expected stream. 3 MiB + 5 bytes gives three Inner pieces of 1 MiB
        // and a Last piece of 5 bytes, and exactly one piece gives a single Last piece. For the
        // empty file the do-while still runs once and deflates one empty Last piece.
        do {
            const std::size_t size = std::min(k_piece, data.size() - at);
            const std::span piece(reinterpret_cast<const unsigned char*>(data.data()) + at, size);
            at += size;
            ASSERT_TRUE(deflater.deflate(piece, at == data.size() ? Piece::Last : Piece::Inner, pieces));
        } while (at < data.size());
        const Bytes expected(pieces.bytes().begin(), pieces.bytes().end());
        ASSERT_EQ(raw.count(name), 1u);
        EXPECT_TRUE(raw.at(name) == expected)
            << "the entry's " << raw.at(name).size() << " bytes are not its pieces' " << expected.size();
        // The joined pieces must also inflate, as one stream, back to the original bytes.
        EXPECT_EQ(inflate_whole(raw.at(name)), std::optional<std::string>(data));
    }
    expect_contents(read_with_python(zip()), contents);
    EXPECT_TRUE(unzip_accepts(zip()));
}

TEST_F(ArchiveTest, EmptyTreeGivesAnEmptyArchiveAndReplacesAnOldFile) {
    // .hidden is left out, so the tree has nothing to pack.
    write(".hidden", "x");
    // An older and larger file at the output path must be replaced.
    std::ofstream(zip()) << std::string(100000, 'j');
    ASSERT_TRUE(create_zip_from_directory(source(), zip(), warnings()));
    EXPECT_TRUE(read_with_python(zip()).empty());
    // 22 bytes is exactly one ZIP end-of-central-directory record with no comment, so nothing of
    // the old 100000 bytes remains.
    EXPECT_EQ(fs::file_size(zip()), 22u);
}

TEST_F(ArchiveTest, NamesThatAreNotUtf8AreReplaced) {
    // The byte 0xFF cannot occur in UTF-8.
    write("bad\xFFname.txt", "x");
    ASSERT_TRUE(create_zip_from_directory(source(), zip(), warnings()));
    const auto entries = read_with_python(zip());
    ASSERT_EQ(entries.size(), 1u);
    // The bad byte becomes U+FFFD, encoded as EF BF BD, and the name is then flagged as UTF-8.
    EXPECT_EQ(entries[0].name, "bad\xEF\xBF\xBDname.txt");
    EXPECT_TRUE(entries[0].utf8_flag);
}

TEST_F(ArchiveTest, LinksInsideAreFollowedLinksOutsideAreNot) {
    write("real/data.txt", "payload");
    write("../elsewhere/secret.txt", "secret");
    // alias.txt is a relative link to an inside file and real-link links to an inside folder; the
    // two other links point beside the project.
    fs::create_symlink("real/data.txt", source() / "alias.txt");
    fs::create_directory_symlink(source() / "real", source() / "real-link");
    fs::create_symlink(m_scratch.path() / "elsewhere/secret.txt", source() / "outside.txt");
    fs::create_directory_symlink(m_scratch.path() / "elsewhere", source() / "outside-dir");

    LogCapture logs;
    ASSERT_TRUE(create_zip_from_directory(source(), zip(), warnings()));
    // alias.txt is packed under its own name with its target's bytes. Neither real-link nor
    // outside-dir contributes any entry.
    expect_contents(read_with_python(zip()), {{"real/data.txt", "payload"}, {"alias.txt", "payload"}});
    std::vector<LogRecord> warnings;
    for (const auto& r : logs.of(k_target)) {
        if (r.level == "WARN") warnings.push_back(r);
    }
    // Only outside.txt draws a warning; the link to the outside folder is left out silently.
    const std::vector<LogRecord> expected{
        {"WARN", k_target,
         "Skipping " + (source() / "outside.txt").string() + ": its link target lies outside " + source().string()}};
    EXPECT_EQ(warnings, expected);
}

// A project directory and a link to a folder outside swapped every 50 us,
// as anyone who may write in a shared project can (renameat2 with
// RENAME_EXCHANGE): an archive fails, or holds nothing of that folder. One
// that looked paths up again packed its files as the directory's in about
// one run of three, and the link's folder holds files of the same names.
TEST_F(ArchiveTest, ADirectorySwappedForALinkPacksNothingFromOutside) {
    // The same file names exist in d/ and outside/ and differ only in content, so any entry
    // holding "outside" came from the other folder.
    write("main.py", "print(1)");
    for (int i = 0; i < 100; ++i) {
        write(fmt::format("d/f{:03}.txt", i), "inside");
        write(fmt::format("../outside/f{:03}.txt", i), "outside");
    }
    // The link's dot name makes it hidden, so it is never packed as itself; the swapper exchanges
    // it with d/.
    fs::create_directory_symlink(m_scratch.path() / "outside", source() / ".dl");
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop) {
            (void)::renameat2(AT_FDCWD, (source() / "d").c_str(), AT_FDCWD, (source() / ".dl").c_str(),
                              RENAME_EXCHANGE);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    int packed = 0;
    int failed = 0;
    // Stops after 15 successful archives or 20 seconds, whichever comes first.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (packed < 15 && std::chrono::steady_clock::now() < until) {
        const auto result = create_zip_from_directory(source(), zip(), warnings());
        if (!result) {
            // The directory became a link between the walk and an opening in it.
            EXPECT_EQ(result.error().kind(), ZipErrorKind::FileCreationError) << result.error().display();
            ++failed;
            continue;
        }
        ++packed;
        for (const auto& [name, data] : raw_entries(zip())) {
            // value_or("") keeps an entry that does not inflate from being counted as outside
            // data.
            EXPECT_NE(inflate_whole(data).value_or(""), "outside") << name << " comes from outside the project";
        }
    }
    // The swapper must be stopped and joined before the test returns, because it captures locals
    // by reference.
    stop = true;
    swapper.join();
    // At least one run must succeed, or nothing about the packed contents was checked.
    EXPECT_GT(packed, 0) << failed << " archives failed";
}

// The failure names the file: the system's text does not.
TEST_F(ArchiveTest, DanglingLinkFailsTheArchive) {
    write("ok.txt", "ok");
    fs::create_symlink("missing.txt", source() / "dangling.txt");
    const auto result = create_zip_from_directory(source(), zip(), warnings());
    ASSERT_FALSE(result);
    // The error text puts the link's path before the system message.
    const std::string text = (source() / "dangling.txt").string() + ": No such file or directory (os error 2)";
    EXPECT_EQ(result.error(), ZipError::file_creation(text));
    EXPECT_EQ(result.error().display(), "Failed to create zip file: " + text);
}

TEST_F(ArchiveTest, SpecialFilesAreSkippedWithAWarning) {
    write("ok.txt", "ok");
    // The tree gets a FIFO, a bound Unix socket, a link to the /dev/zero device and a link to the
    // FIFO. Reading /dev/zero never reaches end of file.
    ASSERT_EQ(::mkfifo((source() / "pipe").c_str(), 0644), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (source() / "sock").string();
    // sun_path has a fixed size, so the path plus a terminating zero must fit; the zeroed address
    // supplies that terminator.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("/dev/zero", source() / "zeros");
    fs::create_symlink("pipe", source() / "pipe-link");

    LogCapture logs;
    // The socket stays bound through the archive run and is closed right after, before any
    // assertion can return early.
    const auto result = create_zip_from_directory(source(), zip(), warnings());
    ::close(sock);
    ASSERT_TRUE(result) << result.error().display();
    expect_contents(read_with_python(zip()), {{"ok.txt", "ok"}});
    std::vector<std::string> warned;
    for (const auto& r : logs.of(k_target)) {
        if (r.level == "WARN") warned.push_back(r.message);
    }
    // Both sides are sorted, so the order of warnings does not matter, only that each of the four
    // gets "not a regular file".
    std::sort(warned.begin(), warned.end());
    std::vector<std::string> expected;
    for (const char* name : {"pipe", "pipe-link", "sock", "zeros"}) {
        expected.push_back("Skipping " + (source() / name).string() + ": not a regular file");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(warned, expected);
}

TEST_F(ArchiveTest, ArchiveInsideTheSourceIsNotPackedIntoItself) {
    write("main.py", "print(1)");
    // The output lies inside the folder being archived, and the entries must still be just
    // main.py.
    const fs::path inside = source() / "package.zip";
    ASSERT_TRUE(create_zip_from_directory(source(), inside, warnings()));
    expect_contents(read_with_python(inside), {{"main.py", "print(1)"}});
}

TEST_F(ArchiveTest, OutputThatCannotBeCreated) {
    // The parent folder does not exist, and the message carries only the system text, without a
    // path.
    const auto result = create_zip_from_directory(source(), m_scratch.path() / "missing" / "package.zip", warnings());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Failed to create zip file: No such file or directory (os error 2)");
}

TEST_F(ArchiveTest, UnreadableDirectoryOnlyCostsItsFiles) {
    write("open/a.txt", "a");
    write("closed/b.txt", "b");
    // Opens these folders to everyone so the unprivileged run can walk them and write the archive.
    for (const fs::path& p : {m_scratch.path(), source(), source() / "open", m_scratch.path() / "out"}) {
        ::chmod(p.c_str(), 0777);
    }
    ::chmod((source() / "open/a.txt").c_str(), 0644);
    ::chmod((source() / "closed").c_str(), 0);
    // closed/ has mode 0, which stops a non-root user from listing it; root ignores permission
    // bits, so the run drops privileges.
    const auto outcome = testing::run_unprivileged([&] {
        LogCapture logs;
        const auto result = create_zip_from_directory(source(), zip(), warnings());
        std::string out = result ? "ok\n" : result.error().display() + "\n";
        for (const auto& r : logs.of(k_target)) {
            if (r.level == "WARN") out += r.message + "\n";
        }
        return out;
    });
    ::chmod((source() / "closed").c_str(), 0755);
    // closed/ was given back 0755 first, so the scratch directory can be removed afterwards.
    ASSERT_TRUE(outcome) << outcome.error();
    // The archive succeeds with one warning for closed/, and only open/a.txt is packed.
    EXPECT_EQ(*outcome, "ok\nError reading directory entry: IO error for operation on " +
                            (source() / "closed").string() + ": Permission denied (os error 13)\n");
    expect_contents(read_with_python(zip()), {{"open/a.txt", "a"}});
}

// An archive without the project's files is no package: a source folder that
// cannot be listed fails it, named, where a folder below it is only a warning.
TEST_F(ArchiveTest, ASourceFolderThatCannotBeListedFailsTheArchive) {
    write("a.txt", "a");
    for (const fs::path& p : {m_scratch.path(), m_scratch.path() / "out"}) ::chmod(p.c_str(), 0777);
    struct Case {
        const char* name;
        bool missing;
        mode_t mode;  // of the source folder
        const char* reason;
    };
    // 0300 lets the owner enter and write the folder but not list it, and 0 allows nothing. The
    // missing case archives a path that never existed, so the mode does not affect it.
    const Case cases[] = {
        {"passable but not listable", false, 0300, "Permission denied (os error 13)"},
        {"neither", false, 0, "Permission denied (os error 13)"},
        {"missing", true, 0755, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = c.missing ? m_scratch.path() / "none" : source();
        ::chmod(source().c_str(), c.mode);
        const auto outcome = testing::run_unprivileged([&] {
            const auto result = create_zip_from_directory(folder, zip(), warnings());
            return result ? std::string("ok") : result.error().display();
        });
        ::chmod(source().c_str(), 0755);
        // The folder was restored right after the run, so the next case and cleanup start from a
        // usable folder.
        ASSERT_TRUE(outcome) << outcome.error();
        // Unlike a folder below it, each case fails the whole archive with a walk error naming the
        // folder.
        EXPECT_EQ(*outcome, "Failed to walk directory: IO error for operation on " + folder.string() + ": " + c.reason);
    }
}

TEST_F(ArchiveTest, UnreadableFileFailsTheArchive) {
    write("locked.txt", "l");
    for (const fs::path& p : {m_scratch.path(), source(), m_scratch.path() / "out"}) ::chmod(p.c_str(), 0777);
    ::chmod((source() / "locked.txt").c_str(), 0);
    // A file that cannot be read fails the whole archive, whereas an unreadable subfolder only
    // produces a warning.
    const auto outcome = testing::run_unprivileged([&] {
        const auto result = create_zip_from_directory(source(), zip(), warnings());
        return result ? std::string("ok") : result.error().display();
    });
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome,
              "Failed to create zip file: " + (source() / "locked.txt").string() + ": Permission denied (os error 13)");
}

TEST_F(ArchiveTest, OutputThatFillsUpFailsWithTheIoErrorText) {
    // Incompressible data well past the writer's buffer, so the failure comes
    // while entry data is written, with every worker busy.
    write("noise.bin", noise_of(6 << 20, 0));
    write("small.txt", "small");
    // Every write to /dev/full fails with ENOSPC (os error 28), and the expected text is the plain
    // system message.
    const auto result = create_zip_from_directory(source(), "/dev/full", warnings());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Failed to create zip file: No space left on device (os error 28)");
}

TEST_F(ArchiveTest, MoreThan65535EntriesUseZip64EndRecords) {
    // Long names also push the central directory past what is kept in memory.
    constexpr int k_files = 70000;
    // 70 folders of 1000 files give 70000 entries, more than the 65535 a classic end record's
    // 16-bit count can hold.
    for (int d = 0; d < 70; ++d) {
        const fs::path dir = source() / fmt::format("directory-number-{:03}", d);
        fs::create_directories(dir);
        for (int f = 0; f < k_files / 70; ++f) std::ofstream(dir / fmt::format("file-number-{:04}.txt", f)) << f;
    }
    ASSERT_TRUE(create_zip_from_directory(source(), zip(), warnings()));
    const auto entries = read_with_python(zip(), false);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(k_files));
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, walked_file_names(source()));
    EXPECT_TRUE(unzip_accepts(zip()));
    // The classic end record says "see the ZIP64 record", and the locator precedes it.
    std::ifstream in(zip(), std::ios::binary);
    // The last 42 bytes are the 20-byte ZIP64 locator followed by the 22-byte classic end record.
    in.seekg(-42, std::ios::end);
    std::string tail(42, '\0');
    in.read(tail.data(), 42);
    EXPECT_EQ(tail.substr(0, 4), std::string("PK\x06\x07", 4));
    EXPECT_EQ(tail.substr(20, 4), std::string("PK\x05\x06", 4));
    // Offset 28 is 8 bytes into the classic record, where its two 16-bit entry counts both hold
    // 0xFFFF.
    EXPECT_EQ(tail.substr(28, 4), std::string("\xFF\xFF\xFF\xFF", 4));
}

TEST_F(ArchiveTest, EntryOver4GiBGetsZip64Sizes) {
    // A sparse file: no disk space, and zeros compress to almost nothing.
    const fs::path big = source() / "big.bin";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // 4 GiB + 4096 bytes is past 0xFFFFFFFF, the largest size a 32-bit field holds.
        ASSERT_EQ(::ftruncate(fd, (std::int64_t{4} << 30) + 4096), 0);
        ::close(fd);
    }
    write("after.txt", "after the big one");
    ASSERT_TRUE(create_zip_from_directory(source(), zip(), warnings()));
    const auto entries = read_with_python(zip(), false);
    ASSERT_EQ(entries.size(), 2u);
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& e : entries) sizes[e.name] = e.size;
    EXPECT_EQ(sizes["big.bin"], (std::uint64_t{4} << 30) + 4096);
    // 17 is the length of "after the big one".
    EXPECT_EQ(sizes["after.txt"], 17u);
    EXPECT_TRUE(unzip_accepts(zip()));
}

// Three files that programs keep re-saving while the project is archived, each
// always a prefix of one text: every entry must be a prefix of it too, never
// a start and a later part of the file with a hole between them, and the
// files are named as changed. Pieces that each took what they found at their
// place made such holes in about one entry of five, so eight rounds of three
// files see them every time.
TEST_F(ArchiveTest, FilesRewrittenWhileArchivedAreHeldAsPrefixesTheyHad) {
    // A 24 MiB text; each PrefixWriter keeps rewriting its file as prefixes of it while the rounds
    // run.
    const std::string master = text_of(24 << 20, 35);
    write("main.py", "print(1)");
    const std::vector<std::string> rewritten{"to-nothing.txt", "to-half.txt", "in-steps.txt"};
    const PrefixWriter to_nothing(source() / rewritten[0], master, PrefixWriter::Cut::ToNothing);
    const PrefixWriter to_half(source() / rewritten[1], master, PrefixWriter::Cut::ToHalf);
    const PrefixWriter in_steps(source() / rewritten[2], master, PrefixWriter::Cut::InSteps);
    int holes = 0;
    int warnings_given = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        // Cleared each round so the search below sees only this round's warnings.
        m_warnings->clear();
        const auto result = create_zip_from_directory(source(), zip(), warnings());
        ASSERT_TRUE(result) << result.error().display();
        const auto entries = raw_entries(zip());
        ASSERT_EQ(entries.size(), 4u);
        for (const std::string& name : rewritten) {
            ASSERT_EQ(entries.count(name), 1u) << name;
            const auto data = inflate_whole(entries.at(name));
            ASSERT_TRUE(data) << name;
            // An entry longer than the text, or one that differs from its start, counts as a hole.
            if (data->size() > master.size() || master.compare(0, data->size(), *data) != 0) {
                ++holes;
                ADD_FAILURE() << name << ": " << data->size() << " bytes that are no prefix of the text";
            }
            // A warning tells what the entry holds.
            const std::string warned = fmt::format("Warning: {} changed while it was archived", name);
            if (const auto at = m_warnings->find(warned); at != std::string::npos) {
                ++warnings_given;
                // The warning line, up to its newline, must give the byte count of what was
                // actually packed.
                EXPECT_EQ(m_warnings->substr(at, m_warnings->find('\n', at) - at),
                          fmt::format("{}; the package holds the {} bytes read", warned, data->size()));
            }
        }
        // The unchanged file must never be named in a warning.
        EXPECT_EQ(m_warnings->find("main.py"), std::string::npos);
    }
    EXPECT_EQ(holes, 0);
    // Writing a MiB takes a fraction of the time that compressing one does:
    // the writers cannot all have stood still through every reading.
    EXPECT_GT(warnings_given, 0);
    // Their CRCs and sizes too, as others read them.
    EXPECT_EQ(read_with_python(zip()).size(), 4u);
}

TEST(ZipFormat, DosTimes) {
    struct Case {
        std::time_t seconds;
        DosTime expected;
    };
    // The date word is the year offset shifted 9, the month shifted 5, then the day. The time word
    // is the hour shifted 11, the minute shifted 5, then the seconds halved, so 3 s stores 1. 0x21
    // packs year offset 0, month 1, day 1, the fallback both before the range and past offset 127,
    // the largest that 7 bits hold.
    const Case cases[] = {
        {0, {0x21, 0}},                                                     // 1970: too early
        {315532799, {0x21, 0}},                                             // 1979-12-31 23:59:59
        {315532800, {0x21, 0}},                                             // 1980-01-01 00:00:00
        {1781353323,
         {static_cast<std::uint16_t>((46 << 9) | (6 << 5) | 13),  // 2026-06-13 12:22:03
          static_cast<std::uint16_t>((12 << 11) | (22 << 5) | 1)}},
        {4354819198,
         {static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31),  // 2107-12-31 23:59:58
          static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29)}},
        {4354819200, {0x21, 0}},  // 2108: too late
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(dos_time_from_unix(c.seconds), c.expected);
    }
}

TEST(ZipFormat, ErrorTexts) {
    // Each case gives an error, its display text, its kind-named form and its inner texts; the
    // file_creation and temp_dir cases list none.
    const orbo::test::ErrorForms<ZipError> cases[] = {
        {ZipError::file_creation("Permission denied (os error 13)"),
         "Failed to create zip file: Permission denied (os error 13)",
         "FileCreationError(\"Permission denied (os error 13)\")",
         {}},
        {ZipError::path_strip(),
         "Failed to get relative path: prefix not found",
         "PathStripError(\"prefix not found\")",
         {"prefix not found"}},
        {ZipError::zip_write("i/o error: No space left on device (os error 28)"),
         "Failed to add file to zip: i/o error: No space left on device (os error 28)",
         "ZipWriteError(\"i/o error: No space left on device (os error 28)\")",
         {"i/o error: No space left on device (os error 28)"}},
        {ZipError::temp_dir("No such file or directory (os error 2)"),
         "Failed to create temporary directory: No such file or directory (os error 2)",
         "TempDirError(\"No such file or directory (os error 2)\")",
         {}},
        {ZipError::walk_dir("loop"), "Failed to walk directory: loop", "WalkDirError(\"loop\")", {"loop"}},
    };
    orbo::test::expect_error_forms(cases);
}

TEST(ZipFormat, ResolvesInside) {
    ScratchDir scratch;
    fs::create_directories(scratch.path() / "root/sub");
    fs::create_directories(scratch.path() / "rootx");
    std::ofstream(scratch.path() / "root/sub/f") << "x";
    std::ofstream(scratch.path() / "rootx/g") << "x";
    fs::create_symlink("sub/f", scratch.path() / "root/in");
    // sibling resolves into rootx, whose path begins with the same characters as root, and it must
    // still count as outside.
    fs::create_symlink("../rootx/g", scratch.path() / "root/sibling");
    fs::create_symlink("nowhere", scratch.path() / "root/dangling");
    // The root is canonicalised with realpath, while the lookups below pass unresolved paths under
    // scratch.
    char* real = ::realpath((scratch.path() / "root").c_str(), nullptr);
    const fs::path root(real);
    std::free(real);
    // A link inside yields its target relative to the root; outside and dangling links yield no
    // value.
    EXPECT_EQ(resolved_inside(scratch.path() / "root/in", root), fs::path("sub/f"));
    EXPECT_FALSE(resolved_inside(scratch.path() / "root/sibling", root).has_value());
    EXPECT_FALSE(resolved_inside(scratch.path() / "root/dangling", root).has_value());
}

}  // namespace
}  // namespace orbo::sdk::internal::packages
