#include "sdk/internal/packages/piece_deflater.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <iterator>

#include "sdk/internal/packages/small_deflate.hpp"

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
// An empty stored block that is not the last: three zero bits, zeros to the
// byte boundary, LEN 0 and NLEN 0xFFFF.
constexpr unsigned char k_empty_block[] = {0x00, 0x00, 0x00, 0xFF, 0xFF};

std::size_t stored_size(std::size_t bytes) {
    return bytes + 5 * std::max<std::size_t>(1, (bytes + k_stored_block - 1) / k_stored_block);
}

// Stored blocks, each one byte of header (the last-block bit and type 0, the
// piece being on a byte boundary) and LEN, NLEN before its bytes.
void store(std::span<const unsigned char> input, Piece piece, util::PageBuffer& output) {
    std::span<unsigned char> out = output.extend(stored_size(input.size()));
    do {
        const std::size_t length = std::min(input.size(), k_stored_block);
        const bool last = piece == Piece::Last && length == input.size();
        const unsigned char header[] = {static_cast<unsigned char>(last ? 1 : 0), static_cast<unsigned char>(length),
                                        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(~length),
                                        static_cast<unsigned char>(~length >> 8)};
        std::copy(std::begin(header), std::end(header), out.begin());
        std::copy_n(input.begin(), length, out.begin() + sizeof header);
        out = out.subspan(sizeof header + length);
        input = input.subspan(length);
    } while (!input.empty());
}

}  // namespace

void PieceDeflater::FreeCompressor::operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
}

PieceDeflater::PieceDeflater() : m_compressor(libdeflate_alloc_compressor(k_level)) {}
PieceDeflater::~PieceDeflater() = default;

std::size_t PieceDeflater::most_output(std::size_t size) { return stored_size(size) + sizeof k_empty_block; }

std::size_t PieceDeflater::compress(std::span<const unsigned char> input, std::span<unsigned char> output) {
    return libdeflate_deflate_compress(m_compressor.get(), input.data(), input.size(), output.data(), output.size());
}

std::expected<void, std::string> PieceDeflater::deflate(std::span<const unsigned char> input, Piece piece,
                                                        util::PageBuffer& output) {
    if (!m_compressor) return std::unexpected("the compressor could not be started");
    if (piece == Piece::Last && !input.empty() && input.size() <= k_small_deflate_input) {
        const std::size_t start = output.size();
        output.truncate(start + deflate_small(input, output.extend(small_deflate_bound(input.size()))));
        if (output.size() - start >= stored_size(input.size())) {
            output.truncate(start);
            store(input, piece, output);
        }
        return {};
    }
    if (input.size() >= k_probed_from) {
        m_probe.resize(libdeflate_deflate_compress_bound(m_compressor.get(), k_probe));
        if (compress(input.first(k_probe), m_probe) >= k_probe) {
            store(input, piece, output);
            return {};
        }
    }
    if (input.empty()) {
        if (piece == Piece::Last) store(input, piece, output);
        return {};
    }
    // Compressed in place: only the pages written to take memory.
    const std::size_t start = output.size();
    const std::size_t size = compress(
        input, output.extend(libdeflate_deflate_compress_bound(m_compressor.get(), input.size())));
    output.truncate(start + size);
    if (size == 0) return std::unexpected("the compressor failed");
    if (size >= stored_size(input.size())) {
        output.truncate(start);
        store(input, piece, output);
        return {};
    }
    if (piece == Piece::Last) return {};
    // The piece's last block becomes an ordinary one, followed by an empty
    // stored block that brings the stream to a byte boundary.
    const std::span<unsigned char> data = output.bytes().subspan(start);
    const auto last = m_scanner.last_block(data);
    if (!last) return std::unexpected("the compressed data could not be joined");
    data[last->header_bit / 8] &= static_cast<unsigned char>(~(1u << (last->header_bit % 8)));
    const unsigned used = last->end_bit % 8;
    if (used != 0) data.back() &= static_cast<unsigned char>((1u << used) - 1);
    // Its header bits fit in the last byte's padding when three are left there.
    output.append(std::span(k_empty_block).subspan(used == 0 || used > 5 ? 0 : 1));
    return {};
}

}  // namespace orbo::sdk::internal::packages
