#include "util/printable.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orbo::util::text {
namespace {

TEST(Printable, CategoriesAndRangeEdges) {
    struct Case {
        char32_t code_point;
        bool printable;
    };
    const Case cases[] = {
        {0x0000, false},  {0x001F, false},   {0x0020, true},    {0x007E, true},    // C0 controls, space, ASCII
        {0x007F, false},  {0x009F, false},   {0x00A0, true},                     // DEL, C1 controls, no-break space
        {0x00AC, true},   {0x00AD, false},   {0x00AE, true},                      // soft hyphen (Cf)
        {0x0300, true},   {0x0301, true},                                       // combining marks
        {0x0377, true},   {0x0378, false},   {0x0379, false},   {0x037A, true},     // unassigned
        {0x200A, true},   {0x200B, false},   {0x200F, false},   {0x2010, true},     // zero-width and direction marks
        {0x2027, true},   {0x2028, false},   {0x2029, false},   {0x202E, false},  // separators, embeddings, overrides
        {0x202F, true},   {0x2066, false},   {0x2069, false},   {0x3000, true},  // isolates; ideographic space
        {0xD7FB, true},   {0xD800, false},   {0xDFFF, false},  // surrogates
        {0xE000, false},  {0xF8FF, false},   {0xF900, true},  // private use
        {0xFDCF, true},   {0xFDD0, false},   {0xFDEF, false},   {0xFDF0, true},  // noncharacters
        {0xFEFE, false},  {0xFEFF, false},   {0xFF01, true},  // byte-order mark
        {0xFFFD, true},   {0xFFFE, false},   {0xFFFF, false},   {0x1F600, true},
        {0x1FFFE, false}, {0xE0001, false},  {0xE0100, true},  // emoji, tags, variation selectors
        {0xF0000, false}, {0x10FFFD, false}, {0x10FFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<unsigned>(c.code_point)));
        EXPECT_EQ(is_printable(c.code_point), c.printable);
    }
}

}  // namespace
}  // namespace orbo::util::text
