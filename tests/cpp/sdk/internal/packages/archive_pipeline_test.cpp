#include "sdk/internal/packages/archive_pipeline.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "support/temp_dir.hpp"
#include "support/zip_reading.hpp"

namespace orbo::sdk::internal::packages {
namespace {

namespace fs = std::filesystem;
using testing::noise_of;
using testing::read_with_python;
using testing::ScratchDir;
using testing::sha256_hex;
using testing::text_of;
using testing::unzip_accepts;

constexpr std::size_t k_block = 128 * 1024;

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

struct Entry {
    std::string name;
    std::string contents;
    std::uint64_t size_hint;  // what the file measured when it was listed
};

// Small and large entries interleaved, so that the blocks of a small entry
// are deflated long before those of the large one queued ahead of it. The
// sizes sit on both sides of the block size, some hints are wrong the way a
// file that changed after it was listed makes them, and the total is past
// the cap on bytes in flight, so reading also waits for room.
std::vector<Entry> mixed_entries() {
    std::vector<Entry> entries;
    for (unsigned i = 0; i < 45; ++i) {
        // Names run backwards, so archive order cannot come from sorting them.
        std::string name = fmt::format("dir-{}/entry-{:02}.bin", i % 3, 99 - i);
        std::string contents;
        switch (i % 9) {
            case 0: contents = noise_of(5 * k_block / 2 + 7 * 1024 * 1024 / 3, i); break;
            case 1: contents = ""; break;
            case 2: contents = "x"; break;
            case 3: contents = text_of(3000, i); break;
            case 4: contents = text_of(k_block - 1, i); break;
            case 5: contents = text_of(k_block, i); break;
            case 6: contents = text_of(k_block + 1, i); break;
            case 7: contents = text_of(900 * 1024 + 13, i); break;
            case 8: contents = text_of(5000, i); break;
        }
        std::uint64_t hint = contents.size();
        if (i % 9 == 7) hint = 10;       // grew since it was listed
        if (i % 9 == 8) hint = 1 << 20;  // shrank since it was listed
        entries.push_back({std::move(name), std::move(contents), hint});
    }
    return entries;
}

class ArchivePipelineTest : public ::testing::Test {
protected:
    // An output the writer can patch in place.
    util::Fd output(const fs::path& path) const {
        return util::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    }
    // Writes `contents` to a scratch file and opens it for reading.
    util::Fd input(const std::string& relative, const std::string& contents) const {
        const fs::path path = m_scratch.write("inputs/" + relative, contents);
        return util::Fd(::open(path.c_str(), O_RDONLY));
    }
    // A descriptor that opens fine but fails on the first read.
    util::Fd unreadable() const {
        fs::create_directories(m_scratch.path() / "a-directory");
        return util::Fd(::open((m_scratch.path() / "a-directory").c_str(), O_RDONLY));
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
            for (const auto& e : c.entries) {
                const auto added = pipeline.add_file(e.name, input(e.name, e.contents), e.size_hint);
                ASSERT_TRUE(added) << e.name << ": " << added.error().display();
            }
            const auto finished = pipeline.finish();
            EXPECT_TRUE(finished) << finished.error().display();
        });

        // Python reads every entry in full, so a block joined to the wrong
        // entry, a seam between blocks that breaks the stream, or a wrong CRC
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

TEST_F(ArchivePipelineTest, ReadErrorEndsTheLineWithItsText) {
    struct Case {
        unsigned threads;
        std::size_t entries_before;  // taken from the mixed set, still in the works
    };
    const std::vector<Entry> mixed = mixed_entries();
    for (const Case c : {Case{1, 0}, Case{4, 0}, Case{1, 12}, Case{4, 12}}) {
        SCOPED_TRACE(fmt::format("{} threads, {} entries before", c.threads, c.entries_before));
        const util::Fd out = output(m_scratch.path() / "out.zip");
        ASSERT_TRUE(out.valid());
        ends_without_hanging([&] {
            ZipWriter writer(out.get(), m_time, m_scratch.path());
            ArchivePipeline pipeline(writer, c.threads);
            for (std::size_t i = 0; i < c.entries_before; ++i) {
                ASSERT_TRUE(pipeline.add_file(mixed[i].name, input(mixed[i].name, mixed[i].contents),
                                              mixed[i].size_hint));
            }
            const auto failed = pipeline.add_file("broken.txt", unreadable(), 100);
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error(), ZipError::file_creation("Is a directory (os error 21)"));
            EXPECT_EQ(failed.error().display(), "Failed to create zip file: Is a directory (os error 21)");
            // The line is over: later files are refused with the same error,
            // and finishing reports it instead of completing the archive.
            const auto later = pipeline.add_file("later.txt", input("later.txt", "later"), 5);
            ASSERT_FALSE(later);
            EXPECT_EQ(later.error(), failed.error());
            const auto finished = pipeline.finish();
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error(), failed.error());
        });
    }
}

TEST_F(ArchivePipelineTest, WriteErrorEndsTheLineWithItsText) {
    // Incompressible entries well past the cap on bytes in flight: once the
    // writer has failed nothing drains, so a reader that were not told would
    // wait for room forever.
    const std::string noise = noise_of(1 << 20, 7);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(fmt::format("{} threads", threads));
        const util::Fd out(::open("/dev/full", O_WRONLY));
        ASSERT_TRUE(out.valid());
        ends_without_hanging([&] {
            ZipWriter writer(out.get(), m_time, m_scratch.path());
            ArchivePipeline pipeline(writer, threads);
            std::optional<ZipError> refused;
            for (int i = 0; i < 40 && !refused; ++i) {
                const std::string name = fmt::format("noise-{:02}.bin", i);
                if (auto added = pipeline.add_file(name, input(name, noise), noise.size()); !added) {
                    refused = added.error();
                }
            }
            ASSERT_TRUE(refused) << "40 MiB were queued behind a writer that cannot write";
            EXPECT_EQ(refused->display(), "Failed to create zip file: No space left on device (os error 28)");
            const auto finished = pipeline.finish();
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error(), *refused);
        });
    }
}

TEST_F(ArchivePipelineTest, AbandonedPipelineStopsItsThreadsAndLeavesTheArchiveUnfinished) {
    struct Case {
        unsigned threads;
        int noise_entries;  // queued and mostly not yet deflated when it is dropped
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
