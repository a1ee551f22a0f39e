/*
 * Tests that PieceDeflater writes pieces that join into one raw Deflate stream. Each piece is
 * deflated on its own into a PageBuffer and marked Inner or Last, and the joined bytes must
 * inflate with zlib to the concatenated text. Other tests check the byte shape of an inner piece:
 * compressed data followed by an empty stored block, or stored blocks as they are. They also check
 * that a piece is stored or compressed by whether it shrinks, and that a piece whose compressed
 * data ends at any of the eight bit places still joins. Several tests reuse one deflater across
 * cases, so later cases run on a deflater that has already finished streams.
 */
#include "sdk/internal/packages/piece_deflater.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include "support/deflate_reference.hpp"
#include "support/zip_reading.hpp"
#include "util/page_buffer.hpp"

namespace orbo::sdk::internal::packages {
namespace {

using Bytes = std::vector<unsigned char>;
using testing::inflate_whole;
using testing::noise_of;
using testing::text_of;

// One mebibyte, 1,048,576 bytes, used to size the test texts.
constexpr std::size_t k_mib = 1 << 20;

// Views the string's bytes as unsigned chars without copying, so the span is only valid while `s`
// lives.
std::span<const unsigned char> span_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Deflates `pieces` one after another into one stream, the last as the end of the entry.
Bytes joined(PieceDeflater& deflater, const std::vector<std::string>& pieces) {
    util::PageBuffer out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Only the final piece is Last; a single piece (i = 0, size 1) is Last. An empty vector
        // writes nothing.
        const Piece place = i + 1 == pieces.size() ? Piece::Last : Piece::Inner;
        const auto done = deflater.deflate(span_of(pieces[i]), place, out);
        // A failed piece is recorded, but the loop goes on, so later pieces still run.
        EXPECT_TRUE(done) << done.error();
    }
    return {out.bytes().begin(), out.bytes().end()};
}

// One piece's Deflate data.
Bytes deflated(PieceDeflater& deflater, const std::string& piece, Piece place) {
    util::PageBuffer out;
    const auto done = deflater.deflate(span_of(piece), place, out);
    EXPECT_TRUE(done) << done.error();
    return {out.bytes().begin(), out.bytes().end()};
}

std::string concatenated(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
}

TEST(PieceDeflater, PiecesJoinIntoOneStream) {
    // 3 MiB + 17 bytes, so the first case's last piece is 1 MiB + 17 bytes rather than a round
    // size.
    const std::string text = text_of(3 * k_mib + 17, 1);
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"a file over several pieces", {text.substr(0, k_mib), text.substr(k_mib, k_mib), text.substr(2 * k_mib)}},
        {"a piece that does not shrink between others",
         {text.substr(0, k_mib), noise_of(k_mib, 2), text.substr(0, 300000)}},
        {"a last piece that does not shrink", {text.substr(0, 70000), noise_of(200000, 3)}},
        {"a start that does not shrink before text", {noise_of(20000, 4) + text.substr(0, 500000), "end"}},
        {"a short start that does not shrink before text", {noise_of(20000, 4) + text.substr(0, 200000), "end"}},
        {"empty pieces inside and at the end", {text.substr(0, 40000), "", text.substr(5, 1000), ""}},
        {"only an empty piece", {""}},
        {"one byte", {"x"}},
        {"pieces too short to compress", {"abc", "d", "efgh"}},
        {"pieces just short of being probed", {text.substr(0, 262143), noise_of(262143, 8)}},
        {"pieces just long enough to be probed", {text.substr(0, 262144), noise_of(262144, 9)}},
        {"stored pieces longer than a stored block", {noise_of(65535, 5), noise_of(65536, 6), noise_of(65534, 7)}},
    };
    // Shared by every case, so each case after the first also checks that the deflater works again
    // after a Last piece.
    PieceDeflater deflater;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = joined(deflater, c.pieces);
        const auto read = inflate_whole(stream);
        // ASSERT ends the whole test at the first case that fails to inflate, since the comparison
        // below would be meaningless.
        ASSERT_TRUE(read) << "zlib does not read the joined pieces as one stream";
        EXPECT_EQ(*read, concatenated(c.pieces));
    }
}

// The bytes of an inner piece: its own data holds no last block, and it ends
// on a byte boundary (compressed data with an empty stored block after it;
// stored data as it is), so zlib reads all of it and still waits for more.
TEST(PieceDeflater, AnInnerPieceEndsOnAByteBoundaryWithoutALastBlock) {
    struct Case {
        std::string piece;
        bool compressed;
    };
    for (const Case& c : {Case{text_of(200000, 8), true}, Case{noise_of(100000, 9), false}, Case{"abc", false}}) {
        const std::string& piece = c.piece;
        SCOPED_TRACE(piece.size());
        PieceDeflater deflater;
        Bytes out = deflated(deflater, piece, Piece::Inner);
        // A stored block's header alone is five bytes: one byte of block bits padded to the
        // boundary, then LEN and NLEN.
        ASSERT_GE(out.size(), 5u);
        const Bytes tail(out.end() - 4, out.end());
        if (c.compressed) {
            // LEN 0x0000 and NLEN 0xFFFF of the empty stored block; its three header bits sit in
            // the byte before.
            EXPECT_EQ(tail, (Bytes{0x00, 0x00, 0xFF, 0xFF}));
        } else {
            // Zero means BFINAL is clear and BTYPE is 00 (stored), padded to the byte.
            EXPECT_EQ(out[0], 0);  // a stored block that is not the last
            // Stored data is copied after its header, so the last output byte is the piece's last
            // byte.
            EXPECT_EQ(out.back(), static_cast<unsigned char>(piece.back()));
        }

        z_stream z{};
        // A window-bits value of -15 makes zlib read raw Deflate with no zlib header or trailer.
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        z.next_in = out.data();
        z.avail_in = static_cast<uInt>(out.size());
        // Sixteen spare bytes let any surplus output show up as a mismatch instead of being cut
        // off.
        std::string read(piece.size() + 16, '\0');
        z.next_out = reinterpret_cast<Bytef*>(read.data());
        z.avail_out = static_cast<uInt>(read.size());
        // Z_OK rather than Z_STREAM_END shows that zlib met no last block.
        EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(z.avail_in, 0u);
        read.resize(read.size() - z.avail_out);
        EXPECT_EQ(read, piece);
        // No bits are left over: the empty block has brought the stream to a byte boundary.
        EXPECT_EQ(z.data_type & 7, 0);
        inflateEnd(&z);
    }
}

TEST(PieceDeflater, PiecesThatDoNotShrinkAreStoredAndTheRestCompressed) {
    struct Case {
        std::string name;
        std::string piece;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"noise", noise_of(k_mib, 10), true},
        {"noise with text after its start", noise_of(20000, 11) + text_of(k_mib, 12), true},
        {"a short piece of noise with text after its start", noise_of(20000, 11) + text_of(200000, 12), false},
        {"a short piece of noise", noise_of(5000, 13), true},
        {"text", text_of(k_mib, 14), false},
        {"text with noise after its start", text_of(20000, 15) + noise_of(k_mib, 16), false},
    };
    PieceDeflater deflater;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs both as Inner and as Last on the same deflater.
        for (const Piece piece : {Piece::Inner, Piece::Last}) {
            const Bytes out = deflated(deflater, c.piece, piece);
            // Stored: five bytes of header per block of at most 65,535 bytes, the bytes themselves after each.
            const std::size_t blocks = (c.piece.size() + 65534) / 65535;
            if (c.stored) {
                ASSERT_EQ(out.size(), c.piece.size() + 5 * blocks);
                // BFINAL is set only on the final block of a Last piece. The first byte is
                // therefore 1 only when that piece fits one block, as the 5,000-byte noise does.
                EXPECT_EQ(out[0], piece == Piece::Last && blocks == 1 ? 1 : 0);
                EXPECT_EQ(std::string(out.begin() + 5, out.begin() + 5 + 1000), c.piece.substr(0, 1000));
            } else {
                // For compressed pieces, only the size is checked here: it must be smaller than
                // the input.
                EXPECT_LT(out.size(), c.piece.size());
            }
        }
    }
}

// A compressed piece ends anywhere within its last byte; joining must work
// for each of the eight places, which give three ways to add the empty block.
TEST(PieceDeflater, APieceEndingAtAnyBitJoins) {
    // The reference compressor only picks piece lengths by where their last block ends; its output
    // is never joined.
    libdeflate_compressor* reference = libdeflate_alloc_compressor(6);
    BlockScanner scanner;
    PieceDeflater deflater;
    std::set<std::size_t> ends;
    // Piece lengths grow by 101 bytes per seed from 17,000. The loop stops once all eight bit
    // places 0 to 7 have been seen, or after 200 seeds.
    for (unsigned seed = 0; seed < 200 && ends.size() < 8; ++seed) {
        const std::string piece = text_of(17000 + seed * 101, seed);
        Bytes plain(libdeflate_deflate_compress_bound(reference, piece.size()));
        plain.resize(libdeflate_deflate_compress(reference, piece.data(), piece.size(), plain.data(), plain.size()));
        // end_bit modulo 8 is the place within the final byte; for example, end_bit 1203 gives 3.
        const auto last = scanner.last_block(plain);
        ASSERT_TRUE(last);
        // Seeds whose bit place was already covered are skipped, so each place is joined once.
        if (!ends.insert(last->end_bit % 8).second) continue;
        SCOPED_TRACE(fmt::format("the piece's data ends after bit {} of its last byte", last->end_bit % 8));
        const std::vector<std::string> pieces = {piece, "after"};
        const auto read = inflate_whole(joined(deflater, pieces));
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, concatenated(pieces));
    }
    libdeflate_free_compressor(reference);
    // All eight bit places must have been reached within the 200 seeds.
    EXPECT_EQ(ends.size(), 8u);
}

}  // namespace
}  // namespace orbo::sdk::internal::packages
