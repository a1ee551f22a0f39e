/*
 * Checks the text tables built by make_table and drawn by render, whose optional width either
 * leaves cells on their natural lines or wraps them so the whole table fits. lines_of splits the
 * rendered text so that util::text::display_width can measure each line. The cases cover borders,
 * alignment by display width with wide characters and combining marks, multi-line cells and ragged
 * rows. They also cover an empty body, wrapping at several widths, a width fixed at construction
 * that to_string uses, and string_view inputs drawing like string ones.
 */
#include "cli/display/table_displays.hpp"

#include <gtest/gtest.h>

#include "util/display_width.hpp"

namespace orbo::cli::table_displays {
namespace {

// Splits at every newline and keeps empty pieces, so a trailing newline yields a final empty line
// and an empty text yields one empty line. When find returns npos, end - start wraps around to a
// huge count, and substr clamps it to the rest of the text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

TEST(TableDisplays, DrawsRoundBordersAroundAlignedCells) {
    struct Case {
        std::string name;
        std::vector<std::string> header;
        std::vector<std::vector<std::string>> rows;
        std::string expected;
    };
    const Case cases[] = {
        {"ascii",
         {"ID", "NAME"},
         {{"sp-1", "first"}, {"sp-22", "second space"}},
         "╭───────┬──────────────╮\n"
         "│ ID    ┆ NAME         │\n"
         "╞═══════╪══════════════╡\n"
         "│ sp-1  ┆ first        │\n"
         "├╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
         "│ sp-22 ┆ second space │\n"
         "╰───────┴──────────────╯"},
        {"wide characters take two columns",
         {"PROPERTY", "VALUE"},
         {{"Name", "日本語の名前"}, {"ID", "ａｂ"}},
         "╭──────────┬──────────────╮\n"
         "│ PROPERTY ┆ VALUE        │\n"
         "╞══════════╪══════════════╡\n"
         "│ Name     ┆ 日本語の名前 │\n"
         "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
         "│ ID       ┆ ａｂ         │\n"
         "╰──────────┴──────────────╯"},
        {"combining marks take none",
         {"NAME", "X"},
         {{"cafe\u0301", "e\u0301\u0301"}, {"ab", "😀"}},
         "╭──────┬────╮\n"
         "│ NAME ┆ X  │\n"
         "╞══════╪════╡\n"
         "│ cafe\u0301 ┆ e\u0301\u0301  │\n"
         "├╌╌╌╌╌╌┼╌╌╌╌┤\n"
         "│ ab   ┆ 😀 │\n"
         "╰──────┴────╯"},
        {"a cell of several lines makes the row taller",
         {"A", "B"},
         {{"one\ntwo", "x"}},
         "╭─────┬───╮\n"
         "│ A   ┆ B │\n"
         "╞═════╪═══╡\n"
         "│ one ┆ x │\n"
         "│ two ┆   │\n"
         "╰─────┴───╯"},
        {"missing cells are empty",
         {"A", "B"},
         {{"1"}, {"2", "3", "4"}},
         "╭───┬───┬───╮\n"
         "│ A ┆ B ┆   │\n"
         "╞═══╪═══╪═══╡\n"
         "│ 1 ┆   ┆   │\n"
         "├╌╌╌┼╌╌╌┼╌╌╌┤\n"
         "│ 2 ┆ 3 ┆ 4 │\n"
         "╰───┴───┴───╯"},
        {"a header without rows",
         {"ID", "NAME"},
         {},
         "╭────┬──────╮\n"
         "│ ID ┆ NAME │\n"
         "╞════╪══════╡\n"
         "╰────┴──────╯"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table's own width is nullopt as well, so every case renders at natural width with no
        // wrapping.
        EXPECT_EQ(make_table(c.header, c.rows, std::nullopt).render(std::nullopt), c.expected);
    }
}

TEST(TableDisplays, WithoutLimitLongCellsKeepTheirLines) {
    const std::string id(150, 'a');
    const auto table = make_table({"ID"}, {{id}}, std::nullopt);
    const auto lines = lines_of(table.render(std::nullopt));
    // Without a limit, even a 150-column cell stays on one line, giving exactly five lines: top
    // border, header, header rule, the row, and the bottom border.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "│ " + id + " │");
}

TEST(TableDisplays, WrapsToFitTheWidthWithBordersAligned) {
    const std::vector<std::string> header{"ID", "NAME", "CREATED AT"};
    const std::vector<std::vector<std::string>> rows{
        {"space-0123456789abcdef", "a name with several words in it", "2024-03-01T10:00:00Z"},
        {"s2", "日本語の名前と説明文", "N/A"},
    };
    // Every line, borders included, must fit the width and all lines must share one width, so
    // right borders line up even where wrapped cells hold wide characters.
    for (const std::size_t width : {60u, 40u, 25u}) {
        SCOPED_TRACE(width);
        const auto lines = lines_of(make_table(header, rows, std::nullopt).render(width));
        for (const std::string& line : lines) {
            EXPECT_LE(util::text::display_width(line), width) << line;
            EXPECT_EQ(util::text::display_width(line), util::text::display_width(lines.front())) << line;
        }
    }
    // No column fits an even share of the 30 content columns, and none needs
    // clearly less once wrapped, so all three get 10.
    EXPECT_EQ(make_table(header, rows, std::nullopt).render(40),
              "╭────────────┬────────────┬────────────╮\n"
              "│ ID         ┆ NAME       ┆ CREATED AT │\n"
              "╞════════════╪════════════╪════════════╡\n"
              "│ space-0123 ┆ a name     ┆ 2024-03-01 │\n"
              "│ 456789abcd ┆ with       ┆ T10:00:00Z │\n"
              "│ ef         ┆ several    ┆            │\n"
              "│            ┆ words in   ┆            │\n"
              "│            ┆ it         ┆            │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ s2         ┆ 日本語の名 ┆ N/A        │\n"
              "│            ┆ 前と説明文 ┆            │\n"
              "╰────────────┴────────────┴────────────╯");
}

// At width 20, the three vertical borders and one space of padding on each side of both cells
// leave 13 content columns. K needs only 1, so it keeps that, and VALUE takes the other 12 and
// wraps at spaces.
TEST(TableDisplays, ANarrowColumnKeepsItsWidthWhileWideOnesWrap) {
    const auto text = make_table({"K", "VALUE"}, {{"a", "one two three four five six"}}, std::nullopt).render(20);
    EXPECT_EQ(text,
              "╭───┬──────────────╮\n"
              "│ K ┆ VALUE        │\n"
              "╞═══╪══════════════╡\n"
              "│ a ┆ one two      │\n"
              "│   ┆ three four   │\n"
              "│   ┆ five six     │\n"
              "╰───┴──────────────╯");
}

TEST(TableDisplays, FixedWidthIsUsedByToString) {
    // The width given to make_table is the one to_string renders at, and every line comes out
    // exactly 16 columns wide, not merely at most 16.
    const auto table = make_table({"NAME"}, {{"alpha beta gamma delta"}}, std::uint16_t{16});
    EXPECT_EQ(table.to_string(), table.render(16));
    for (const std::string& line : lines_of(table.to_string())) EXPECT_EQ(util::text::display_width(line), 16u);
}

// header() and rows() compare equal across the string_view and string inputs, so both kinds of
// input end up stored as comparable values.
TEST(TableDisplays, BorrowedAndOwnedTextsDrawAlike) {
    const std::vector<std::string_view> header{"PROPERTY", "VALUE"};
    const std::vector<std::vector<std::string_view>> rows{{"ID", "deploy-1"}, {"Name", "main"}};
    const auto borrowed = make_table(header, rows, std::nullopt);
    const auto owned = make_table({"PROPERTY", "VALUE"}, {{"ID", "deploy-1"}, {"Name", "main"}}, std::nullopt);
    EXPECT_EQ(borrowed.render(std::nullopt), owned.render(std::nullopt));
    EXPECT_EQ(borrowed.header(), owned.header());
    EXPECT_EQ(borrowed.rows(), owned.rows());
}

}  // namespace
}  // namespace orbo::cli::table_displays
