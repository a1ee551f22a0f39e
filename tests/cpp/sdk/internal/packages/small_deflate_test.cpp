/*
 * Tests deflate_small by compressing inputs into a buffer sized by small_deflate_bound and reading
 * the result back with zlib through inflate_whole. The first test runs fixed, sized and randomly
 * pieced inputs, and checks that each output stays within the bound and decodes to the input. The
 * second test sums output sizes over many texts and compares the total with zlib's compress2 at
 * level 6.
 */
#include "sdk/internal/packages/small_deflate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/deflate_reference.hpp"
#include "support/zip_reading.hpp"

namespace orbo::sdk::internal::packages {
namespace {

using testing::inflate_whole;
using testing::noise_of;
using testing::text_of;

// Allocates the full bound, then shrinks the buffer to the byte count deflate_small returns, so
// callers see only the written stream.
std::vector<unsigned char> deflated(const std::string& input) {
    std::vector<unsigned char> out(small_deflate_bound(input.size()));
    out.resize(deflate_small({reinterpret_cast<const unsigned char*>(input.data()), input.size()}, out));
    return out;
}

// Every input reads back whole through zlib, within the bound, whatever its
// matches: none, overlapping ones (a run), the longest (258 bytes), ones at
// every distance the window allows.
TEST(SmallDeflate, ReadsBackAsItWasWithinTheBound) {
    struct Case {
        std::string name;
        std::string input;
    };
    std::vector<Case> cases = {
        {"one byte", "x"},
        {"two bytes", "xy"},
        {"a run of one byte", std::string(k_small_deflate_input, 'a')},
        {"a run just past the longest match", std::string(260, 'b') + "c"},
        {"bytes above 143 and 255", std::string("\x90\xff\xfe\x8f\x00\x01", 6) + std::string("\x90\xff\xfe", 3)},
        {"noise", noise_of(k_small_deflate_input, 3)},
        {"text then a copy of it far back", text_of(250, 4) + noise_of(10, 5) + text_of(250, 4)},
    };
    std::string pairs;
    for (int i = 0; i < 150; ++i) pairs += "xy";
    cases.push_back({"a repeated pair", pairs});
    std::string periodic;
    // Each step appends text of period % 37 + 3 bytes, from 3 to 39. For example, period 1 gives 4
    // bytes, 36 gives 39 and 37 gives 3. The loop stops once the limit is reached, and substr
    // trims the overshoot.
    for (std::size_t period = 1; periodic.size() < k_small_deflate_input; ++period) {
        periodic += text_of(period % 37 + 3, static_cast<unsigned>(period));
    }
    cases.push_back({"text of many short repeats", periodic.substr(0, k_small_deflate_input)});
    // 257, 258 and 259 lie on either side of the 258-byte longest match named above.
    for (std::size_t size : {3u, 4u, 10u, 100u, 150u, 257u, 258u, 259u, 511u, 512u}) {
        cases.push_back({fmt::format("text of {} bytes", size), text_of(size, static_cast<unsigned>(size))});
    }
    // And inputs pieced together at random from runs, text and noise.
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        std::string input;
        // Ranges from 1 to k_small_deflate_input inclusive, so no random input is empty.
        const std::size_t size = 1 + random() % k_small_deflate_input;
        while (input.size() < size) {
            const std::size_t part = 1 + random() % 64;
            const auto seed = static_cast<unsigned>(random());
            // While input is empty, only cases 0 to 2 are drawn, because the copy case takes
            // random() % input.size().
            switch (random() % (input.empty() ? 3 : 4)) {
                case 0: input += std::string(part, static_cast<char>(random())); break;
                case 1: input += text_of(part, seed); break;
                case 2: input += noise_of(part, seed); break;
                // Near the end of input, substr returns fewer than part bytes. The while loop
                // simply draws again.
                default: input += input.substr(random() % input.size(), part); break;  // a copy from before
            }
        }
        // The last part may overshoot size, and this cuts it back.
        input.resize(size);
        cases.push_back({fmt::format("random input {}", i), input});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = deflated(c.input);
        EXPECT_LE(out.size(), small_deflate_bound(c.input.size()));
        const auto read = inflate_whole(out);
        // An ASSERT inside the loop ends the whole test at the first output zlib rejects, because
        // *read below needs a value.
        ASSERT_TRUE(read) << "zlib does not read it";
        EXPECT_EQ(*read, c.input);
    }
}

// Text of a few hundred bytes comes out within 5 % of what zlib's level 6 makes of it.
TEST(SmallDeflate, TextShrinksAsWithAGeneralCompressor) {
    std::size_t ours = 0;
    std::size_t zlib = 0;
    for (unsigned seed = 0; seed < 200; ++seed) {
        // Lengths run from 100 to 200 bytes as seed % 101 cycles.
        const std::string input = text_of(100 + seed % 101, seed);
        ours += deflated(input).size();
        uLongf size = compressBound(static_cast<uLong>(input.size()));
        std::vector<Bytef> out(size);
        ASSERT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(input.data()),
                            static_cast<uLong>(input.size()), 6),
                  Z_OK);
        // compress2 writes the zlib format: a 2-byte header plus a 4-byte Adler-32 trailer.
        // Dropping these 6 bytes compares raw deflate with raw deflate.
        zlib += size - 6;  // its header and checksum
    }
    // Integer arithmetic: a zlib total of 30000 gives a limit of 31500, and ours must stay
    // strictly below it.
    EXPECT_LT(ours, zlib * 105 / 100) << ours << " bytes, zlib's " << zlib;
}

}  // namespace
}  // namespace orbo::sdk::internal::packages
