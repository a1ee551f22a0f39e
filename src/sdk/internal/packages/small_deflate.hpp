#pragma once
// Deflate for a small entry, cheap to start: one last block with the fixed
// Huffman codes, its matches found through a hash table sized for the
// input. A general compressor sets up tables for inputs of any size before
// each one (libdeflate's level 6 clears 192 KiB) and builds Huffman codes
// for each block; for files of a few hundred bytes that work was most of
// the archive's, while the fixed codes cost such a file about 1 % more.

#include <cstddef>
#include <span>

namespace orbo::sdk::internal::packages {

// The largest input `deflate_small` takes.
inline constexpr std::size_t k_small_deflate_input = 512;

// The most that `deflate_small` writes for `size` bytes of input.
constexpr std::size_t small_deflate_bound(std::size_t size) { return size + size / 8 + 4; }

// Writes the raw Deflate data of `input` (at most k_small_deflate_input
// bytes) to `output`, which holds at least small_deflate_bound(input.size())
// bytes, and returns its size.
std::size_t deflate_small(std::span<const unsigned char> input, std::span<unsigned char> output);

}  // namespace orbo::sdk::internal::packages
