#include "sdk/internal/packages/piece_deflater.hpp"

#include <libdeflate.h>

#include <algorithm>

namespace orbo::sdk::internal::packages {
namespace {

constexpr int k_level = 6;
// How much of a large piece is tried first. Random or already compressed data
// does not shrink there and is stored without spending a full compression on
// it; anything else compresses its start twice, under 7 % more. A smaller
// piece is compressed at once and stored when that did not make it shorter.
constexpr std::size_t k_probe = 16 * 1024;
constexpr std::size_t k_probed_from = 256 * 1024;
constexpr std::size_t k_stored_block = 0xFFFF;

std::size_t stored_size(std::size_t bytes) {
    return bytes + 5 * std::max<std::size_t>(1, (bytes + k_stored_block - 1) / k_stored_block);
}

// Stored blocks, each one byte of header (the last-block bit and type 0, the
// piece being on a byte boundary) and LEN, NLEN before its bytes.
void store(std::span<const unsigned char> input, Piece piece, std::vector<unsigned char>& output) {
    do {
        const std::size_t length = std::min(input.size(), k_stored_block);
        const bool last = piece == Piece::Last && length == input.size();
        output.insert(output.end(), {static_cast<unsigned char>(last ? 1 : 0), static_cast<unsigned char>(length),
                                     static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(~length),
                                     static_cast<unsigned char>(~length >> 8)});
        output.insert(output.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
        input = input.subspan(length);
    } while (!input.empty());
}

}  // namespace

void PieceDeflater::FreeCompressor::operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
}

PieceDeflater::PieceDeflater() : m_compressor(libdeflate_alloc_compressor(k_level)) {}
PieceDeflater::~PieceDeflater() = default;

std::size_t PieceDeflater::compress(std::span<const unsigned char> input) {
    const std::size_t bound = libdeflate_deflate_compress_bound(m_compressor.get(), input.size());
    if (m_scratch.size() < bound) m_scratch.resize(bound);
    return libdeflate_deflate_compress(m_compressor.get(), input.data(), input.size(), m_scratch.data(), bound);
}

std::expected<void, std::string> PieceDeflater::deflate(std::span<const unsigned char> input, Piece piece,
                                                        std::vector<unsigned char>& output) {
    if (!m_compressor) return std::unexpected("the compressor could not be started");
    if (input.empty() || (input.size() >= k_probed_from && compress(input.first(k_probe)) >= k_probe)) {
        if (!input.empty() || piece == Piece::Last) store(input, piece, output);
        return {};
    }
    const std::size_t size = compress(input);
    if (size == 0) return std::unexpected("the compressor failed");
    if (size >= stored_size(input.size())) {
        store(input, piece, output);
        return {};
    }
    const std::span<unsigned char> data(m_scratch.data(), size);
    if (piece == Piece::Last) {
        output.insert(output.end(), data.begin(), data.end());
        return {};
    }
    // The piece's last block becomes an ordinary one, followed by an empty
    // stored block (three zero bits, zeros to the byte boundary, LEN 0 and
    // NLEN 0xFFFF) that brings the stream to a byte boundary.
    const auto last = m_scanner.last_block(data);
    if (!last) return std::unexpected("the compressed data could not be joined");
    data[last->header_bit / 8] &= static_cast<unsigned char>(~(1u << (last->header_bit % 8)));
    const unsigned used = last->end_bit % 8;
    if (used != 0) data.back() &= static_cast<unsigned char>((1u << used) - 1);
    output.insert(output.end(), data.begin(), data.end());
    if (used == 0 || used > 5) output.push_back(0);
    output.insert(output.end(), {0x00, 0x00, 0xFF, 0xFF});
    return {};
}

}  // namespace orbo::sdk::internal::packages
