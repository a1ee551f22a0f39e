#pragma once
// Deflate in pieces: each piece of an entry is compressed on its own, at
// level 6, and the pieces put one after another in order make one ordinary
// Deflate stream, so that the pieces of one large file can be compressed side
// by side. A piece that does not end its entry ends on a byte boundary after
// a block that is not the last one, as zlib's gzjoin example joins streams.
// A piece that compression would not make shorter is stored, and a large one
// whose start does not shrink (random or already compressed data) is stored
// without compressing the rest. A small entry, all in one last piece, is
// compressed by deflate_small (small_deflate.hpp), which costs it a tenth of
// what setting up libdeflate for it does.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sdk/internal/packages/deflate_blocks.hpp"
#include "util/page_buffer.hpp"

struct libdeflate_compressor;

namespace orbo::sdk::internal::packages {

// Where a piece stands in its entry: more of the entry follows it, or not.
enum class Piece { Inner, Last };

class PieceDeflater {
public:
    PieceDeflater();
    ~PieceDeflater();
    PieceDeflater(const PieceDeflater&) = delete;
    PieceDeflater& operator=(const PieceDeflater&) = delete;

    // Appends the Deflate data of `input` to `output`. An empty inner piece
    // adds nothing; an empty last piece adds an empty last block. Fails only
    // when the compressor cannot be set up or its output cannot be joined.
    std::expected<void, std::string> deflate(std::span<const unsigned char> input, Piece piece,
                                             util::PageBuffer& output);

    // The most that `deflate` appends for `size` bytes of input: their stored
    // form and an empty block.
    static std::size_t most_output(std::size_t size);

private:
    struct FreeCompressor {
        void operator()(libdeflate_compressor* compressor) const;
    };

    std::size_t compress(std::span<const unsigned char> input, std::span<unsigned char> output);

    std::unique_ptr<libdeflate_compressor, FreeCompressor> m_compressor;
    BlockScanner m_scanner;
    std::vector<unsigned char> m_probe;  // the compressed start of a piece, thrown away
};

}  // namespace orbo::sdk::internal::packages
