#include "sdk/internal/packages/deflate_blocks.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace orbo::sdk::internal::packages {
namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads words as little-endian");

constexpr unsigned k_max_code_bits = 15;
constexpr unsigned k_literal_symbols = 288;
constexpr unsigned k_distance_symbols = 32;
constexpr unsigned k_end_of_block = 256;
// Extra bits after the length symbols 257..285.
constexpr std::array<std::uint8_t, 29> k_length_extra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The order in which a dynamic block lists the code lengths of its code-length code.
constexpr std::array<std::uint8_t, 19> k_length_order{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The stream's bits, least significant first. Past the end it reads zeros;
// `overrun` tells when a reader went there.
class BitReader {
public:
    explicit BitReader(std::span<const unsigned char> in) : m_in(in) {}

    // Makes at least 56 bits available.
    void refill() {
        if (m_next + 8 <= m_in.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, m_in.data() + m_next, sizeof word);
            // The bytes only partly taken are loaded again next time, to the same places.
            m_buffer |= word << m_count;
            m_next += (63 - m_count) / 8;
            m_count |= 56;
            return;
        }
        while (m_count < 56) {
            const std::uint64_t byte = m_next < m_in.size() ? m_in[m_next] : 0;
            m_buffer |= byte << m_count;
            ++m_next;
            m_count += 8;
        }
    }
    // The next `n` bits (at most 32, after a refill) without taking them.
    [[nodiscard]] std::uint32_t peek(unsigned n) const {
        return static_cast<std::uint32_t>(m_buffer & ((std::uint64_t{1} << n) - 1));
    }
    void skip(unsigned n) {
        m_buffer >>= n;
        m_count -= n;
    }
    std::uint32_t take(unsigned n) {
        const std::uint32_t value = peek(n);
        skip(n);
        return value;
    }
    // Bits taken so far.
    [[nodiscard]] std::size_t position() const { return m_next * 8 - m_count; }
    [[nodiscard]] bool overrun() const { return position() > m_in.size() * 8; }
    // Moves to the next byte boundary.
    void align() { skip(m_count % 8); }
    // Passes over `bytes` whole bytes from a byte boundary; false past the end.
    bool skip_bytes(std::size_t bytes) {
        const std::size_t at = position() / 8;
        if (bytes > m_in.size() - std::min(at, m_in.size())) return false;
        m_next = at + bytes;
        m_buffer = 0;
        m_count = 0;
        return true;
    }

private:
    std::span<const unsigned char> m_in;
    std::size_t m_next = 0;  // the next byte to load
    std::uint64_t m_buffer = 0;
    unsigned m_count = 0;  // valid bits in m_buffer
};

// A canonical Huffman code as a table indexed by the stream's next `bits`
// bits; each entry holds symbol << 4 | code length, 0 where no code is.
struct Code {
    std::array<std::uint16_t, 1 << k_max_code_bits> entries;
    unsigned bits = 0;

    // False for lengths that over-subscribe the code. An incomplete code is
    // allowed (the format allows one for distances); its gaps stay 0.
    bool build(std::span<const std::uint8_t> lengths) {
        std::array<unsigned, k_max_code_bits + 1> count{};
        for (const std::uint8_t length : lengths) ++count[length];
        count[0] = 0;
        bits = 0;
        int left = 1;
        for (unsigned length = 1; length <= k_max_code_bits; ++length) {
            left = left * 2 - static_cast<int>(count[length]);
            if (left < 0) return false;
            if (count[length] != 0) bits = length;
        }
        const std::size_t size = std::size_t{1} << bits;
        std::fill_n(entries.begin(), size, std::uint16_t{0});
        std::array<unsigned, k_max_code_bits + 1> next{};
        for (unsigned length = 1, code = 0; length <= k_max_code_bits; ++length) {
            code = (code + count[length - 1]) << 1;
            next[length] = code;
        }
        for (unsigned symbol = 0; symbol < lengths.size(); ++symbol) {
            const unsigned length = lengths[symbol];
            if (length == 0) continue;
            // Codes are packed from their most significant bit: reverse them
            // to index by the bits as they are read.
            unsigned code = next[length]++;
            unsigned reversed = 0;
            for (unsigned i = 0; i < length; ++i, code >>= 1) reversed = (reversed << 1) | (code & 1);
            const auto entry = static_cast<std::uint16_t>(symbol << 4 | length);
            for (std::size_t i = reversed; i < size; i += std::size_t{1} << length) entries[i] = entry;
        }
        return true;
    }

    // The next symbol, or none where the code has no entry.
    std::optional<unsigned> decode(BitReader& in) const {
        const std::uint16_t entry = entries[in.peek(bits)];
        if (entry == 0) return std::nullopt;
        in.skip(entry & 15);
        return entry >> 4;
    }
};

// A block's data: symbols up to the end-of-block code, with the extra bits
// of lengths and distances passed over.
bool skip_symbols(BitReader& in, const Code& literals, const Code& distances) {
    while (true) {
        in.refill();
        if (in.overrun()) return false;
        const auto symbol = literals.decode(in);
        if (!symbol) return false;
        if (*symbol < k_end_of_block) continue;
        if (*symbol == k_end_of_block) return true;
        const unsigned length_index = *symbol - 257;
        if (length_index >= k_length_extra.size()) return false;
        in.skip(k_length_extra[length_index]);
        const auto distance = distances.decode(in);
        if (!distance || *distance >= 30) return false;
        in.skip(*distance < 4 ? 0 : *distance / 2 - 1);
    }
}

}  // namespace

struct BlockScanner::Codes {
    Code literals;
    Code distances;
    Code lengths;
    std::array<std::uint8_t, k_literal_symbols + k_distance_symbols> code_lengths{};

    bool fixed() {
        auto lit = std::span(code_lengths).first(k_literal_symbols);
        std::fill(lit.begin(), lit.begin() + 144, 8);
        std::fill(lit.begin() + 144, lit.begin() + 256, 9);
        std::fill(lit.begin() + 256, lit.begin() + 280, 7);
        std::fill(lit.begin() + 280, lit.end(), 8);
        auto dist = std::span(code_lengths).subspan(k_literal_symbols, k_distance_symbols);
        std::fill(dist.begin(), dist.end(), 5);
        return literals.build(lit) && distances.build(dist);
    }

    bool dynamic(BitReader& in) {
        in.refill();
        const unsigned literal_count = in.take(5) + 257;
        const unsigned distance_count = in.take(5) + 1;
        const unsigned length_count = in.take(4) + 4;
        if (literal_count > 286 || distance_count > 30) return false;
        std::array<std::uint8_t, 19> length_lengths{};
        for (unsigned i = 0; i < length_count; ++i) {
            in.refill();
            length_lengths[k_length_order[i]] = static_cast<std::uint8_t>(in.take(3));
        }
        if (!lengths.build(length_lengths)) return false;

        const unsigned total = literal_count + distance_count;
        for (unsigned i = 0; i < total;) {
            in.refill();
            if (in.overrun()) return false;
            const auto symbol = lengths.decode(in);
            if (!symbol) return false;
            if (*symbol < 16) {
                code_lengths[i++] = static_cast<std::uint8_t>(*symbol);
                continue;
            }
            std::uint8_t repeated = 0;
            unsigned times = 0;
            if (*symbol == 16) {
                if (i == 0) return false;
                repeated = code_lengths[i - 1];
                times = 3 + in.take(2);
            } else if (*symbol == 17) {
                times = 3 + in.take(3);
            } else {
                times = 11 + in.take(7);
            }
            if (times > total - i) return false;
            std::fill_n(code_lengths.begin() + i, times, repeated);
            i += times;
        }
        const auto lit = std::span(code_lengths).first(literal_count);
        if (lit[k_end_of_block] == 0) return false;
        return literals.build(lit) && distances.build(std::span(code_lengths).subspan(literal_count, distance_count));
    }
};

// Not zeroed: each table is filled as far as a block uses it.
BlockScanner::BlockScanner() : m_codes(new Codes) {}
BlockScanner::~BlockScanner() = default;

std::optional<LastBlock> BlockScanner::last_block(std::span<const unsigned char> stream) {
    BitReader in(stream);
    while (true) {
        in.refill();
        if (in.overrun()) return std::nullopt;
        const std::size_t header = in.position();
        const bool last = in.take(1) == 1;
        const unsigned type = in.take(2);
        if (type == 0) {
            in.align();
            in.refill();
            const std::uint32_t length = in.take(16);
            if ((length ^ 0xFFFF) != in.take(16)) return std::nullopt;
            if (!in.skip_bytes(length)) return std::nullopt;
        } else if (type == 3) {
            return std::nullopt;
        } else {
            const bool read = type == 1 ? m_codes->fixed() : m_codes->dynamic(in);
            if (!read || !skip_symbols(in, m_codes->literals, m_codes->distances)) return std::nullopt;
        }
        if (in.overrun()) return std::nullopt;
        if (last) {
            const std::size_t end = in.position();
            if ((end + 7) / 8 != stream.size()) return std::nullopt;
            return LastBlock{header, end};
        }
    }
}

}  // namespace orbo::sdk::internal::packages
