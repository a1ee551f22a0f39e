#include "util/display_width.hpp"

#include <gtest/gtest.h>

namespace orbo::util::text {
namespace {

TEST(DisplayWidth, CountsTerminalColumns) {
    struct Case {
        std::string text;
        std::size_t expected;
    };
    const Case cases[] = {
        {"", 0},
        {"deploy-1234", 11},
        {"caf\xC3\xA9", 4},                    // precomposed é
        {"cafe\xCC\x81", 4},                   // e + combining acute accent
        {"\xE6\x97\xA5\xE6\x9C\xAC", 4},       // 日本: wide
        {"\xEF\xBC\xA1", 2},                   // Ａ: fullwidth
        {"\xED\x95\x9C\xEA\xB8\x80", 4},       // 한글: precomposed syllables are wide
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 2},  // ᄒ + ᅡ + ᆫ: the jamo join the syllable
        {"\xF0\x9F\x98\x80", 2},               // 😀
        {"a\xE2\x80\x8B"
         "b",
         2},              // zero width space
        {"\xC2\xAD", 1},                       // soft hyphen shows
        {"\x1b[1m", 3},                        // ESC itself takes no column
        {"\xD7\x90", 1},                       // א
        {"a\xFF"
         "b",
         3},                      // a stray byte counts as one replacement character
        {"\xE2\x82", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(display_width(c.text), c.expected);
    }
}

TEST(DisplayWidth, CharacterWidthsAtRangeEdges) {
    EXPECT_EQ(char_width(0x0000), 0);
    EXPECT_EQ(char_width(0x0020), 1);
    EXPECT_EQ(char_width(0x02FF), 1);
    EXPECT_EQ(char_width(0x0300), 0);
    EXPECT_EQ(char_width(0x036F), 0);
    EXPECT_EQ(char_width(0x0370), 1);
    EXPECT_EQ(char_width(0x4E00), 2);
    EXPECT_EQ(char_width(0x10FFFF), 1);
}

}  // namespace
}  // namespace orbo::util::text
