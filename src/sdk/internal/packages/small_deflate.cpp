/*
 * Compresses up to k_small_deflate_input bytes into one final Deflate block with the fixed Huffman
 * codes. deflate_small moves through the input greedily: at each place it hashes the next three
 * bytes, follows the chain of earlier places with that hash to find the longest match, and emits a
 * length/distance pair through put_match or a literal through put_symbol. Both write through one
 * BitWriter into the caller's buffer, and the block ends with symbol 256 and a flush of the last
 * partial byte.
 */
#include "sdk/internal/packages/small_deflate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace orbo::sdk::internal::packages {
namespace {

// Lengths 3 to 258 and distances 1 to 32768 as codes and extra bits (RFC 1951, 3.2.5).
constexpr std::array<std::uint16_t, 29> k_length_base{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> k_length_extra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> k_distance_base{1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                        33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> k_distance_extra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Shorter repeats are sent as literals; a match is capped at 258 because no length code goes
// beyond it.
constexpr std::size_t k_min_match = 3;
constexpr std::size_t k_max_match = 258;
// Matches tried at each place, nearest first.
constexpr int k_chain = 16;
// The hash table has 1 << 10 = 1024 heads.
constexpr unsigned k_hash_bits = 10;

// Bits go out least significant first; Huffman codes most significant first.
class BitWriter {
public:
    explicit BitWriter(std::span<unsigned char> out) : m_out(out) {}

    // Appends the low `count` bits after those still pending and writes out each byte as it fills.
    // Fewer than 8 bits stay pending between calls, so the 64-bit buffer has room for any count
    // this file uses (at most 13).
    void put(std::uint32_t value, unsigned count) {
        m_bits |= static_cast<std::uint64_t>(value) << m_count;
        m_count += count;
        while (m_count >= 8) {
            m_out[m_size++] = static_cast<unsigned char>(m_bits);
            m_bits >>= 8;
            m_count -= 8;
        }
    }
    // Huffman codes are sent most significant bit first, so the code is reversed before put sends
    // it low bit first. For example, code 0b110 of length 3 goes to put as 0b011.
    void put_code(std::uint32_t code, unsigned length) {
        std::uint32_t reversed = 0;
        for (unsigned i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
        put(reversed, length);
    }
    // A partial last byte is written with its unused high bits left zero.
    std::size_t finish() {
        if (m_count > 0) m_out[m_size++] = static_cast<unsigned char>(m_bits);
        return m_size;
    }

private:
    std::span<unsigned char> m_out;
    std::size_t m_size = 0;
    std::uint64_t m_bits = 0;
    unsigned m_count = 0;
};

// A literal/length symbol in the fixed code (RFC 1951, 3.2.6).
void put_symbol(BitWriter& out, unsigned symbol) {
    // For example, literal 'A' (65) is sent as 0x30 + 65 = 0x71 in 8 bits.
    if (symbol < 144) return out.put_code(0x30 + symbol, 8);
    if (symbol < 256) return out.put_code(0x190 + symbol - 144, 9);
    if (symbol < 280) return out.put_code(symbol - 256, 7);
    out.put_code(0xC0 + symbol - 280, 8);
}

// The last entry of `bases` that is at most `value`.
template <std::size_t N>
std::size_t slot_of(const std::array<std::uint16_t, N>& bases, std::size_t value) {
    // For example, length 12: the first base above 12 is 13 at index 9, so the slot is 8 (base 11,
    // one extra bit with value 1), sent as symbol 265.
    return static_cast<std::size_t>(std::upper_bound(bases.begin(), bases.end(), value) - bases.begin()) - 1;
}

void put_match(BitWriter& out, std::size_t length, std::size_t distance) {
    const std::size_t l = slot_of(k_length_base, length);
    put_symbol(out, static_cast<unsigned>(257 + l));
    out.put(static_cast<std::uint32_t>(length - k_length_base[l]), k_length_extra[l]);
    const std::size_t d = slot_of(k_distance_base, distance);
    // Every fixed distance code is 5 bits long and equals its slot number.
    out.put_code(static_cast<std::uint32_t>(d), 5);
    out.put(static_cast<std::uint32_t>(distance - k_distance_base[d]), k_distance_extra[d]);
}

unsigned hash_at(const unsigned char* p) {
    const std::uint32_t three = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
    return (three * 2654435761u) >> (32 - k_hash_bits);
}

}  // namespace

std::size_t deflate_small(std::span<const unsigned char> input, std::span<unsigned char> output) {
    // Input beyond k_small_deflate_input is never read, so every position plus one fits in a
    // uint16_t.
    const std::size_t n = std::min(input.size(), k_small_deflate_input);
    const unsigned char* data = input.data();
    // Positions plus one, 0 for none: the latest place of each hash, and the
    // place before each place with the same hash.
    std::array<std::uint16_t, std::size_t{1} << k_hash_bits> head{};
    std::array<std::uint16_t, k_small_deflate_input> previous{};
    // The last two places are never inserted because fewer than three bytes follow them to hash.
    const auto insert = [&](std::size_t at) {
        if (at + k_min_match > n) return;
        std::uint16_t& first = head[hash_at(data + at)];
        previous[at] = first;
        first = static_cast<std::uint16_t>(at + 1);
    };

    BitWriter out(output);
    // The block header is BFINAL = 1 followed by BTYPE = 01.
    out.put(1, 1);  // the last block
    out.put(1, 2);  // fixed Huffman codes
    std::size_t at = 0;
    while (at < n) {
        std::size_t best = 0;
        std::size_t distance = 0;
        if (at + k_min_match <= n) {
            const std::size_t most = std::min(k_max_match, n - at);
            std::uint16_t candidate = head[hash_at(data + at)];
            for (int tries = 0; candidate != 0 && tries < k_chain; ++tries) {
                const std::size_t from = candidate - 1u;
                std::size_t length = 0;
                while (length < most && data[from + length] == data[at + length]) ++length;
                if (length > best) {
                    best = length;
                    distance = at - from;
                    if (length == most) break;
                }
                // A candidate can share the hash without sharing the bytes, so the comparison
                // above decides the length. The chain moves on to the next older place in the same
                // bucket.
                candidate = previous[from];
            }
        }
        if (best >= k_min_match) {
            put_match(out, best, distance);
            // Each place inside the match is hashed too, so that later matches can start from any
            // of them.
            for (std::size_t i = 0; i < best; ++i) insert(at + i);
            at += best;
        } else {
            put_symbol(out, data[at]);
            insert(at);
            ++at;
        }
    }
    put_symbol(out, 256);
    return out.finish();
}

}  // namespace orbo::sdk::internal::packages
