#include "sdk/internal/packages/archive_pipeline.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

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

    ScratchDir m_scratch;
    DosTime m_time = dos_time_from_unix(1'700'000'000);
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
            ArchivePipeline pipeline(writer, c.threads);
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
    }
}

// A file that reads fine until its first byte fails: /proc/self/mem is a
// regular file whose offset 0 is never mapped.
constexpr const char* k_unreadable = "/proc/self/mem";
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
            ArchivePipeline pipeline(writer, c.threads);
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
            ArchivePipeline pipeline(writer, 4);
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
        ArchivePipeline pipeline(writer, 4);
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
            ArchivePipeline pipeline(writer, threads);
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
            ArchivePipeline pipeline(writer, c.threads);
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
