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
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(debug_quote(c.input), c.expected);
    }
}

}  // namespace
}  // namespace orbo::util::text
