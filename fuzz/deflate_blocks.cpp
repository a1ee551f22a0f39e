// A raw Deflate stream: the block scanner must end on any input without
// reading past it, and wherever zlib reads the input as one whole stream, the
// scanner must find its last block where zlib does.
#include "sdk/internal/packages/deflate_blocks.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "support/deflate_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orbo::sdk::internal::packages::BlockScanner scanner;
    const std::span<const unsigned char> stream(data, size);
    const auto found = scanner.last_block(stream);
    const auto expected = orbo::testing::last_block_by_zlib(stream);
    if (expected && found != expected) std::abort();
    return 0;
}
