#pragma once
// Where the blocks of a raw Deflate stream (RFC 1951) begin, found without
// inflating it: each block is read code by code up to its end-of-block code,
// and nothing is written out. Data deflated piece by piece joins into one
// stream once the last block of every piece but the final one is made an
// ordinary block, and this is how that block is found.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace orbo::sdk::internal::packages {

// Positions in bits from the stream's start, each byte read from its least
// significant bit, as Deflate packs them.
struct LastBlock {
    std::size_t header_bit = 0;  // the block's first bit, which marks it the last one
    std::size_t end_bit = 0;     // the bit after its end-of-block code
    bool operator==(const LastBlock&) const = default;
};

class BlockScanner {
public:
    BlockScanner();
    ~BlockScanner();
    BlockScanner(const BlockScanner&) = delete;
    BlockScanner& operator=(const BlockScanner&) = delete;

    // The last block of `stream`, which must be one whole stream and nothing
    // more (only the padding bits of its last byte after the end); none when
    // it is not. Any input is safe to scan.
    std::optional<LastBlock> last_block(std::span<const unsigned char> stream);

private:
    struct Codes;
    std::unique_ptr<Codes> m_codes;  // the decoding tables, a few hundred KiB
};

}  // namespace orbo::sdk::internal::packages
