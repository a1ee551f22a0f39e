/*
 * Checks BlockScanner::last_block against the reference last_block_by_zlib on raw deflate streams.
 * The streams cover whole ones built by zlib and libdeflate in many block types and flush modes,
 * ones that are not a single whole stream, and randomly damaged copies. zlib_deflate feeds its
 * parts with a chosen flush between them and finishes on the last part, while libdeflate_deflate
 * compresses everything in one call. Each test keeps one scanner across all its cases, so an
 * answer must not depend on streams scanned earlier.
 */
#include "sdk/internal/packages/deflate_blocks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/deflate_reference.hpp"
#include "support/zip_reading.hpp"

namespace orbo::sdk::internal::packages {
namespace {

using Bytes = std::vector<unsigned char>;
using testing::last_block_by_zlib;
using testing::noise_of;
using testing::text_of;

// zlib's deflate of `parts`, with `flush` after every part but the last.
Bytes zlib_deflate(const std::vector<std::string>& parts, int level, int strategy, int flush) {
    // Zero-initialising leaves zalloc, zfree and opaque null, which deflateInit2 takes to mean the
    // default allocator.
    z_stream z{};
    // Negative window bits (-15) give a raw deflate stream, with no zlib header and no trailing
    // checksum.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out;
    std::vector<unsigned char> chunk(1 << 16);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // zlib declares next_in as non-const, hence the casts; deflate only reads through it.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[i].data()));
        z.avail_in = static_cast<uInt>(parts[i].size());
        // Only the last part finishes the stream, so only its final block carries the last-block
        // bit; four parts with Z_SYNC_FLUSH give three sync flushes and then Z_FINISH.
        const int mode = i + 1 == parts.size() ? Z_FINISH : flush;
        // A call that fills the whole chunk may still hold pending output, so deflate is called
        // again until a call leaves room.
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, mode);
            // Keeps only the bytes written, which is the chunk size minus what avail_out says is
            // still free.
            out.insert(out.end(), chunk.begin(), chunk.end() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

Bytes libdeflate_deflate(const std::string& data, int level) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    // The buffer is sized to the library's worst-case bound, then cut to the length the compressor
    // reports.
    Bytes out(libdeflate_deflate_compress_bound(compressor, data.size()));
    out.resize(libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    return out;
}

TEST(BlockScanner, FindsTheLastBlockWhereZlibDoes) {
    const std::string text = text_of(300 * 1024, 1);
    const std::string noise = noise_of(150 * 1024, 2);
    // Switches between compressible and random input within one stream, so one stream can mix
    // kinds of blocks.
    const std::string mixed = text_of(40000, 3) + noise_of(70000, 4) + text_of(90000, 5);
    struct Case {
        std::string name;
        Bytes stream;
    };
    const std::vector<Case> cases = {
        {"dynamic blocks", zlib_deflate({text}, 6, Z_DEFAULT_STRATEGY, Z_NO_FLUSH)},
        {"stored blocks", zlib_deflate({noise}, 0, Z_DEFAULT_STRATEGY, Z_NO_FLUSH)},
        {"fixed codes", zlib_deflate({text.substr(0, 50000)}, 6, Z_FIXED, Z_NO_FLUSH)},
        {"Huffman codes only", zlib_deflate({text}, 6, Z_HUFFMAN_ONLY, Z_NO_FLUSH)},
        {"runs only", zlib_deflate({mixed}, 6, Z_RLE, Z_NO_FLUSH)},
        {"empty stored blocks of sync flushes",
         zlib_deflate({"ab", text.substr(0, 999), "", "c"}, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH)},
        {"empty fixed blocks of partial flushes",
         zlib_deflate({"ab", text.substr(0, 999), "cd", "e"}, 6, Z_DEFAULT_STRATEGY, Z_PARTIAL_FLUSH)},
        {"blocks ended mid-byte",
         zlib_deflate({text.substr(0, 5000), "xy", mixed.substr(0, 7000), "z"}, 6, Z_DEFAULT_STRATEGY, Z_BLOCK)},
        {"an empty stream", zlib_deflate({""}, 6, Z_DEFAULT_STRATEGY, Z_NO_FLUSH)},
        {"libdeflate, text", libdeflate_deflate(text, 6)},
        {"libdeflate, mixed", libdeflate_deflate(mixed, 6)},
        {"libdeflate, noise", libdeflate_deflate(noise, 6)},
        {"libdeflate, fastest", libdeflate_deflate(mixed, 1)},
        {"libdeflate, smallest", libdeflate_deflate(text.substr(0, 100000), 12)},
        {"libdeflate, one byte", libdeflate_deflate("x", 6)},
        {"libdeflate, empty", libdeflate_deflate("", 6)},
    };
    BlockScanner scanner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = last_block_by_zlib(c.stream);
        // Every case must be a whole stream by zlib's reading, or the comparison below would prove
        // nothing.
        ASSERT_TRUE(expected);
        EXPECT_EQ(scanner.last_block(c.stream), expected);
    }
}

TEST(BlockScanner, RefusesWhatIsNotOneWholeStream) {
    // A two-part sync-flushed stream; it is whole, but every proper prefix of it must be refused.
    const Bytes whole = zlib_deflate({text_of(3000, 7), "tail"}, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH);
    Bytes followed = whole;
    // A single zero byte after an otherwise whole stream.
    followed.push_back(0);
    struct Case {
        std::string name;
        Bytes stream;
    };
    std::vector<Case> cases = {
        {"nothing", {}},
        {"a block of the reserved type", {0x07}},
        {"a stored block whose length is not checked by its complement", {0x01, 0x05, 0x00, 0x00, 0x00}},
        {"a stored block longer than the stream", {0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'}},
        {"no last block", {0x00, 0x00, 0x00, 0xFF, 0xFF}},
        {"a byte after the end", followed},
        {"zeros", Bytes(64, 0)},
    };
    // Adds prefixes of every length from 0 up to one byte short of the whole stream.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        cases.push_back({fmt::format("the first {} of {} bytes", size, whole.size()),
                         Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size))});
    }
    BlockScanner scanner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(last_block_by_zlib(c.stream));
        // The reference and the scanner must both refuse each case.
        EXPECT_FALSE(scanner.last_block(c.stream));
    }
}

// Streams with bits flipped, bytes dropped or added: whatever zlib reads as
// one whole stream, the scanner reads the same way, and nothing else makes it
// fail in any other way than saying no.
TEST(BlockScanner, AgreesWithZlibOnDamagedStreams) {
    const std::vector<Bytes> originals = {
        libdeflate_deflate(text_of(6000, 11), 6),
        zlib_deflate({text_of(2000, 12), "", text_of(300, 13)}, 6, Z_FIXED, Z_SYNC_FLUSH),
        zlib_deflate({noise_of(300, 14), text_of(500, 15)}, 6, Z_DEFAULT_STRATEGY, Z_BLOCK),
    };
    // A fixed seed repeats the same damage on every run.
    std::mt19937 random(20240601);
    BlockScanner scanner;
    int agreed_whole = 0;
    for (int round = 0; round < 6000; ++round) {
        Bytes stream = originals[static_cast<std::size_t>(round) % originals.size()];
        // Makes round % 3 + 1 changes, so round 5 makes three and round 6 makes one.
        for (int change = 0; change <= round % 3; ++change) {
            const std::size_t at = random() % stream.size();
            const auto place = stream.begin() + static_cast<std::ptrdiff_t>(at);
            switch (random() % 3) {
                case 0: stream[at] ^= static_cast<unsigned char>(1u << (random() % 8)); break;
                case 1: stream.erase(place); break;
                default: stream.insert(place, static_cast<unsigned char>(random()));
            }
        }
        const auto expected = last_block_by_zlib(stream);
        const auto found = scanner.last_block(stream);
        // Where zlib refuses, the scanner's answer is not compared; such a round only has to run
        // through.
        if (expected) {
            SCOPED_TRACE(fmt::format("round {}", round));
            EXPECT_EQ(found, expected);
            ++agreed_whole;
        }
    }
    // Some damage leaves a stream whole (a flipped literal bit); the check above saw those.
    EXPECT_GT(agreed_whole, 0);
}

}  // namespace
}  // namespace orbo::sdk::internal::packages
