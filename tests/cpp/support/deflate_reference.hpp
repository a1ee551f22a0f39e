#pragma once
// zlib's reading of raw Deflate streams, the reference that the archive's
// own block scanner and joined pieces are held to.

#include <zlib.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sdk/internal/packages/deflate_blocks.hpp"

namespace orbo::testing {

// Inflates `stream`, which must be one whole stream and nothing more.
inline std::optional<std::string> inflate_whole(std::span<const unsigned char> stream) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    std::vector<unsigned char> chunk(1 << 16);
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    }
    const bool whole = status == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

// Where zlib finds the last block of `stream` (inflating block by block, as
// zlib's gzjoin example does); none when zlib refuses the stream or bytes
// follow it.
inline std::optional<sdk::internal::packages::LastBlock> last_block_by_zlib(std::span<const unsigned char> stream) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    std::vector<unsigned char> sink(1 << 16);
    std::size_t header = 0;
    std::optional<std::size_t> end;
    bool whole = false;
    while (true) {
        z.next_out = sink.data();
        z.avail_out = static_cast<uInt>(sink.size());
        const int status = inflate(&z, Z_BLOCK);
        if (status == Z_STREAM_END) {
            whole = z.avail_in == 0;
            break;
        }
        if (status != Z_OK) break;
        // Just after an end-of-block code (bit 7), in the last block (bit 6)
        // or not: that block ends here, or the next one starts here. Bits
        // taken so far are the bytes read less those left unused in the last.
        const std::size_t position = static_cast<std::size_t>(z.next_in - stream.data()) * 8 -
                                     static_cast<std::size_t>(z.data_type & 7);
        if ((z.data_type & 128) != 0) {
            if ((z.data_type & 64) != 0) {
                end = position;
            } else {
                header = position;
            }
        }
    }
    inflateEnd(&z);
    if (!whole || !end) return std::nullopt;
    return sdk::internal::packages::LastBlock{header, *end};
}

}  // namespace orbo::testing
