#include "util/text.hpp"

#include <gtest/gtest.h>

namespace orbo::util::text {
namespace {

TEST(Text, LossyUtf8) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                          // cut-short sequence is one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are invalid byte by byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(lossy_utf8(c.input), c.expected);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    }
}

TEST(Text, DebugQuote) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"/", "\"/\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0", 4), "\"nul\\0\""},
        {"\x1b", "\"\\u{1b}\""},
        {"\xC3\xA9", "\"\xC3\xA9\""},
        {"bad\xFF", "\"bad\\xFF\""},
        // Control characters outside ASCII, as always.
        {"\x7F\xC2\x85\xC2\x9F", "\"\\u{7f}\\u{85}\\u{9f}\""},
        // Invisible and direction-changing characters cannot disguise the line.
        {"ok\xE2\x80\xAEtxt.exe", "\"ok\\u{202e}txt.exe\""},  // right-to-left override
        {"a\xE2\x80\x8B"
         "b",
         "\"a\\u{200b}b\""},              // zero width space
        {"\xEF\xBB\xBFx", "\"\\u{feff}x\""},                    // byte-order mark
        {"\xC2\xAD", "\"\\u{ad}\""},                             // soft hyphen
        {"\xE2\x81\xA6\xE2\x81\xA9", "\"\\u{2066}\\u{2069}\""},  // isolates
        {"l1\xE2\x80\xA8l2\xE2\x80\xA9", "\"l1\\u{2028}l2\\u{2029}\""},  // line and paragraph separators
        {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90\xF4\x8F\xBF\xBF",
         "\"\\u{fffe}\\u{ffff}\\u{fdd0}\\u{10ffff}\""},           // noncharacters
        {"\xCD\xB8\xF3\xA0\x82\x80", "\"\\u{378}\\u{e0080}\""},  // unassigned
        {"\xEE\x80\x80\xF3\xB0\x80\x80", "\"\\u{e000}\\u{f0000}\""},  // private use
        // Printable characters outside ASCII stay as they are: spaces,
        // combining marks, wide characters, emoji, the replacement character.
        {"a\xC2\xA0"
         "b\xE3\x80\x80"
         "c",
         "\"a\xC2\xA0"
         "b\xE3\x80\x80"
         "c\""},
        {"e\xCC\x81\xE6\x97\xA5\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"e\xCC\x81\xE6\x97\xA5\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
        {"\xCC\x81start", "\"\xCC\x81start\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(debug_quote(c.input), c.expected);
    }
}

TEST(Text, HexDigit) {
    const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},   {'A', 10},
                                          {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},   {':', -1},
                                          {'@', -1}, {'`', -1}, {' ', -1}, {'\xC3', -1}};
    for (const auto& [c, value] : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(hex_digit(c), value);
    }
}

// An escape at the very end decodes; a broken one is kept byte for byte.
TEST(Text, PercentDecoded) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"p%40ss", "p@ss"}, {"%2B%2b", "++"},   {"%40", "@"},   {"100%", "100%"},
        {"%4", "%4"},       {"%zz%41", "%zzA"}, {"%%41", "%A"}, {"%00", std::string_view("\0", 1)},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(percent_decoded(input), expected);
    }
}

}  // namespace
}  // namespace orbo::util::text
