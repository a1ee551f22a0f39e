/*
 * Checks to_upper against full Unicode uppercase mappings. Some characters become several (sharp s
 * to SS, ligatures split apart, iota subscript to a separate capital), titlecase digraphs take
 * their uppercase form, and mappings reach other scripts and four-byte code points. Characters
 * without case, or past the last mapping, stay as they are. Invalid bytes pass through unchanged
 * while valid letters next to them still convert.
 */
#include "util/unicode_case.hpp"

#include <gtest/gtest.h>

namespace orbo::util::text {
namespace {

TEST(UnicodeCase, ToUpper) {
    struct Case {
        const char* what;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii", "abcXYZ09_-=", "ABCXYZ09_-="},
        {"sharp s becomes two letters", "straße", "STRASSE"},
        {"n preceded by apostrophe", "ŉ", "ʼN"},
        {"ligature", "ﬃ", "FFI"},
        {"greek with two marks", "ΐ", "\xCE\x99\xCC\x88\xCC\x81"},  // capital iota, U+0308, U+0301
        {"greek with iota subscript", "ᾳ", "ΑΙ"},
        {"armenian ligature", "ﬓ", "ՄՆ"},
        {"titlecase digraph", "ǅǆǄ", "ǄǄǄ"},
        {"dotless i", "ı", "I"},
        {"long s", "ſ", "S"},
        {"micro sign", "µ", "Μ"},
        {"final sigma", "ς", "Σ"},
        {"y with diaeresis leaves latin-1", "ÿ", "Ÿ"},
        {"alternating block, small", "ā", "Ā"},
        {"alternating block, capital", "Ā", "Ā"},
        {"cherokee small", "ꭰ", "Ꭰ"},
        {"georgian", "ა", "Ა"},
        {"circled letter", "ⓐ", "Ⓐ"},
        {"turned a", "ɐ", "Ɐ"},
        {"deseret, four bytes", "𐐨", "𐐀"},
        {"adlam first and last", "𞤢𞥃", "𞤀𞤡"},
        {"after the last mapping", "𞥄", "𞥄"},
        {"no case", "日本 \t", "日本 \t"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"invalid bytes stay",
         "a\xFF"
         "b\xC3",
         "A\xFF"
         "B\xC3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case compares whole strings, so a mapping that changes the length is checked byte
        // for byte.
        EXPECT_EQ(to_upper(c.input), c.expected);
    }
}

}  // namespace
}  // namespace orbo::util::text
