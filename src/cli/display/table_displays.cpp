/*
 * Draws text tables with box-drawing borders and fits them into a width by wrapping cell text.
 * render splits every cell into lines and measures each column's natural width. When a width is
 * available, arrange chooses the content widths. rule then draws the horizontal lines, and
 * row_lines draws each row's text lines, wrapping oversized ones through wrap_line and split_word.
 * Border pieces are cut from two strings once and cached by borders(). All widths are counted in
 * display columns, not bytes, so wide and multi-byte characters line up.
 */
#include "cli/display/table_displays.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "util/display_width.hpp"
#include "util/text.hpp"

namespace orbo::cli::table_displays {
namespace {

// Every piece of the border by role, in this order: left, right, top, bottom,
// header separator (left end, line, crossing, right end), line between
// columns, line between rows with its crossing and ends, top and bottom
// crossings, and the four corners.
constexpr std::string_view k_borders = "││──╞═╪╡┆╌┼├┤┬┴┌┐└┘";
// Laid over the borders: a space keeps the piece, anything else replaces it.
constexpr std::string_view k_round_corners = "               ╭╮╰╯";

// Indexes into the pieces array; this order must match the order of the characters in k_borders
// and k_round_corners.
enum Piece : std::size_t {
    Left,
    Right,
    Top,
    Bottom,
    HeaderLeft,
    HeaderLine,
    HeaderCross,
    HeaderRight,
    Column,
    RowLine,
    RowCross,
    RowLeft,
    RowRight,
    TopCross,
    BottomCross,
    TopLeft,
    TopRight,
    BottomLeft,
    BottomRight,
    PieceCount,
};

using Pieces = std::array<std::string, PieceCount>;

// Cuts one UTF-8 character per piece; a byte that does not decode still moves one byte, so the
// loop always advances. Pieces past the end of the text stay empty.
Pieces split_pieces(std::string_view text) {
    Pieces pieces;
    for (std::size_t i = 0; i < PieceCount && !text.empty(); ++i) {
        const std::size_t length = std::max<std::size_t>(util::text::decode_one(text).length, 1);
        pieces[i] = std::string(text.substr(0, length));
        text.remove_prefix(length);
    }
    return pieces;
}

const Pieces& borders() {
    // Built once, on first use; initialisation of a function-local static is thread-safe since
    // C++11.
    static const Pieces pieces = [] {
        Pieces base = split_pieces(k_borders);
        const Pieces overlay = split_pieces(k_round_corners);
        for (std::size_t i = 0; i < PieceCount; ++i) {
            // Only non-space overlay pieces replace the base, so just the corner positions change.
            if (overlay[i] != " ") base[i] = overlay[i];
        }
        return base;
    }();
    return pieces;
}

std::size_t width_of(std::string_view text) { return util::text::display_width(text); }

// Splits at every newline; a trailing "\n" yields a final empty line and empty text yields one
// empty line, so every cell has at least one line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (true) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The longest front of `word` that fits `room` columns, and the rest. At
// least one character moves, so that a character wider than the column
// cannot stall the wrapping.
std::pair<std::string, std::string> split_word(std::string_view word, std::size_t room) {
    // Counts columns while taking whole characters: with room 3, "abcdef" takes a, b and c, stops
    // as used reaches 3, and returns "abc" and "def". A byte that does not decode counts as one
    // byte and one column.
    std::size_t used = 0;
    std::size_t cut = 0;
    while (cut < word.size()) {
        const auto decoded = util::text::decode_one(word.substr(cut));
        const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
        const std::size_t columns = decoded.length == 0
                                        ? 1
                                        : static_cast<std::size_t>(util::text::char_width(decoded.code_point));
        // cut > 0 lets the first character through even when it alone exceeds room.
        if (used + columns > room && cut > 0) break;
        used += columns;
        cut += length;
        if (used >= room) break;
    }
    return {std::string(word.substr(0, cut)), std::string(word.substr(cut))};
}

// Wraps one line of a cell into lines of at most `width` columns: words stay
// whole where they fit on a line of their own, a line with hardly any room
// left is closed, and only a word longer than the column is cut.
std::vector<std::string> wrap_line(std::string_view line, std::size_t width) {
    // A line whose free space would fall below two columns is closed, not kept open for a short
    // word.
    constexpr std::size_t k_min_free = 2;
    std::vector<std::string> words;
    // Splits on single spaces; repeated spaces give empty words, which still add their separating
    // space back when joined.
    for (std::string_view rest = line;;) {
        const auto space = rest.find(' ');
        words.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    std::reverse(words.begin(), words.end());  // a stack: the next word at the back

    std::vector<std::string> lines;
    std::string current;
    while (!words.empty()) {
        std::string next = std::move(words.back());
        words.pop_back();
        const std::size_t current_width = width_of(current);
        const std::size_t next_width = width_of(next);
        // Width of the line with next appended, counting the separating space only when current is
        // not empty.
        const std::size_t joined = current_width + next_width + (current.empty() ? 0 : 1);
        // Columns left for the next word once the separating space is accounted for.
        std::size_t room = width > current_width ? width - current_width : 0;
        if (!current.empty() && room > 0) --room;

        // Case one, it fits: with width 10, "alpha" and "beta" join to "alpha beta" (10 columns),
        // and since 10 + 2 exceeds 10 the line is closed at once.
        if (joined <= width) {
            if (!current.empty()) current += ' ';
            current += next;
            if (width_of(current) + k_min_free > width) {
                lines.push_back(std::move(current));
                current.clear();
            }
            continue;
        }
        // Case two: the current line has two or fewer columns left, so next goes back on the stack
        // and starts a new line; e.g. width 10, current "abcdefg" (room 2), next "wxyz".
        if (!current.empty() && room <= k_min_free) {
            words.push_back(std::move(next));
            lines.push_back(std::move(current));
            current.clear();
            continue;
        }
        // Case three: next fits on a line of its own, so it stays whole and any current line is
        // closed first.
        if (next_width <= width) {
            words.push_back(std::move(next));
            if (!current.empty()) lines.push_back(std::move(current));
            current.clear();
            continue;
        }
        // Case four: next is wider than a whole line, so its front fills the rest of the current
        // line (or a whole line) and the remainder is pushed back; with width 5 and an empty line,
        // "abcdefgh" gives "abcde" and leaves "fgh".
        if (!current.empty()) current += ' ';
        auto [front, rest] = split_word(next, current.empty() ? width : room);
        current += front;
        lines.push_back(std::move(current));
        current.clear();
        if (!rest.empty()) words.push_back(std::move(rest));
    }
    if (!current.empty()) lines.push_back(std::move(current));
    // An empty input line still yields one empty line, so the cell keeps its height.
    if (lines.empty()) lines.emplace_back();
    return lines;
}

// Content widths (without the blank column on each side) that fit the table
// into `available` columns: narrow columns keep their natural width, the
// others share what is left and wrap.
std::vector<std::size_t> arrange(const std::vector<std::vector<std::vector<std::string>>>& cells,
                                 const std::vector<std::size_t>& natural, std::size_t available) {
    const std::size_t count = natural.size();
    std::vector<std::optional<std::size_t>> fixed(count);
    // count + 1 vertical borders plus a blank column on each side of every cell; 3 columns take 4
    // + 6 = 10.
    const std::size_t borders_and_padding = (count + 1) + 2 * count;
    std::size_t remaining = available > borders_and_padding ? available - borders_and_padding : 0;
    std::size_t open = count;

    std::size_t total = 0;
    for (std::size_t w : natural) total += w;
    // Everything fits, so the natural widths are kept unchanged.
    if (total <= remaining) return natural;

    // Columns no wider than an even share keep their natural width; repeat
    // while that frees room for the others.
    for (bool found = true; found && open > 0;) {
        found = false;
        for (std::size_t c = 0; c < count && open > 0; ++c) {
            // remaining / open is integer division: 30 free columns over 3 open ones gives a share
            // of 10, so a 4-wide column is fixed and 26 remain for the other 2.
            if (fixed[c] || natural[c] > remaining / open) continue;
            fixed[c] = natural[c];
            remaining -= natural[c];
            --open;
            found = true;
        }
    }

    // A column whose wrapped text needs clearly less than its share gives the
    // rest away.
    for (bool found = true; found && open > 0;) {
        found = false;
        for (std::size_t c = 0; c < count && open > 0; ++c) {
            if (fixed[c]) continue;
            const std::size_t share = remaining / open;
            std::size_t longest = 0;
            for (const auto& cell : cells[c]) {
                for (const std::string& line : cell) {
                    // Lines already within the share count as they are; only longer ones are
                    // wrapped to find their widest part.
                    if (width_of(line) <= share) {
                        longest = std::max(longest, width_of(line));
                        continue;
                    }
                    // The width passed to wrap_line is at least 1, so it is never zero.
                    for (const std::string& part : wrap_line(line, std::max<std::size_t>(share, 1))) {
                        longest = std::max(longest, width_of(part));
                    }
                }
            }
            // The column is narrowed to what its wrapped text needs only when that frees three or
            // more columns for the others.
            if (share >= longest + 3) {
                fixed[c] = longest;
                remaining -= longest;
                --open;
                found = true;
            }
        }
    }

    // The remainder of the integer division goes one column each to the first open columns: 27
    // over 2 gives 14 and 13. Every open column gets at least 1, so a very narrow width can still
    // be exceeded.
    std::vector<std::size_t> widths(count);
    const std::size_t share = open > 0 ? remaining / open : 0;
    std::size_t excess = open > 0 ? remaining - share * open : 0;
    for (std::size_t c = 0; c < count; ++c) {
        if (fixed[c]) {
            widths[c] = *fixed[c];
            continue;
        }
        widths[c] = std::max<std::size_t>(share + (excess > 0 ? 1 : 0), 1);
        if (excess > 0) --excess;
    }
    return widths;
}

// Each column spans its width plus its two padding columns, and the cross piece sits where the
// column separators are.
std::string rule(const std::vector<std::size_t>& widths, Piece left, Piece line, Piece cross, Piece right) {
    const Pieces& p = borders();
    std::string out = p[left];
    for (std::size_t c = 0; c < widths.size(); ++c) {
        if (c != 0) out += p[cross];
        for (std::size_t i = 0; i < widths[c] + 2; ++i) out += p[line];
    }
    out += p[right];
    return out;
}

// The text lines of one row, each cell wrapped to its column.
std::vector<std::string> row_lines(const std::vector<std::vector<std::string>>& row,
                                   const std::vector<std::size_t>& widths) {
    const Pieces& p = borders();
    // render gives every row count cells, so row[c] exists for each column.
    std::vector<std::vector<std::string>> wrapped(widths.size());
    std::size_t height = 1;
    for (std::size_t c = 0; c < widths.size(); ++c) {
        for (const std::string& line : row[c]) {
            if (width_of(line) <= widths[c]) {
                wrapped[c].push_back(line);
                continue;
            }
            for (std::string& part : wrap_line(line, widths[c])) wrapped[c].push_back(std::move(part));
        }
        height = std::max(height, wrapped[c].size());
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < height; ++i) {
        std::string out = p[Left];
        for (std::size_t c = 0; c < widths.size(); ++c) {
            if (c != 0) out += p[Column];
            // A cell with fewer lines than the tallest cell is padded with blank lines at the
            // bottom.
            const std::string text = i < wrapped[c].size() ? wrapped[c][i] : std::string();
            const std::size_t used = width_of(text);
            out += ' ';
            out += text;
            // Padding is counted in display width; a part wider than its column (a single wide
            // character) gets no padding.
            out += std::string(widths[c] > used ? widths[c] - used : 0, ' ');
            out += ' ';
        }
        out += p[Right];
        lines.push_back(std::move(out));
    }
    return lines;
}

std::optional<std::size_t> terminal_columns() {
    // Only a terminal on standard output has a width; piped output is drawn at natural widths.
    if (::isatty(STDOUT_FILENO) != 1) return std::nullopt;
    winsize size{};
    // A reported column count of zero is treated like no terminal.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
    return size.ws_col;
}

}  // namespace

std::string Table::to_string() const {
    // An explicit width takes precedence over the terminal's.
    if (m_width) return render(*m_width);
    return render(terminal_columns());
}

std::string Table::render(std::optional<std::size_t> available) const {
    std::size_t count = m_header.size();
    for (const auto& row : m_rows) count = std::max(count, row.size());
    // No header and no cells: an empty string without borders.
    if (count == 0) return {};

    // Rows as cells of lines, the header first; short rows get empty cells.
    std::vector<std::vector<std::vector<std::string>>> rows;
    const auto add_row = [&](const std::vector<std::string>& texts) {
        std::vector<std::vector<std::string>> row(count);
        for (std::size_t c = 0; c < count; ++c) row[c] = split_lines(c < texts.size() ? texts[c] : std::string());
        rows.push_back(std::move(row));
    };
    add_row(m_header);
    for (const auto& row : m_rows) add_row(row);

    // arrange works column by column, so the cells are regrouped from rows into columns; the
    // header is included, so it counts toward natural widths too.
    std::vector<std::vector<std::vector<std::string>>> columns(count);
    std::vector<std::size_t> natural(count, 0);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < count; ++c) {
            columns[c].push_back(row[c]);
            for (const std::string& line : row[c]) natural[c] = std::max(natural[c], width_of(line));
        }
    }
    const std::vector<std::size_t> widths = available ? arrange(columns, natural, *available) : natural;

    std::vector<std::string> lines;
    lines.push_back(rule(widths, TopLeft, Top, TopCross, TopRight));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // The header rule goes between row 0 (the header) and the first body row; row rules
        // separate the later body rows.
        if (r == 1) lines.push_back(rule(widths, HeaderLeft, HeaderLine, HeaderCross, HeaderRight));
        if (r > 1) lines.push_back(rule(widths, RowLeft, RowLine, RowCross, RowRight));
        for (std::string& line : row_lines(rows[r], widths)) lines.push_back(std::move(line));
    }
    // A table with no body rows still closes its header with the header rule before the bottom
    // border.
    if (rows.size() == 1) lines.push_back(rule(widths, HeaderLeft, HeaderLine, HeaderCross, HeaderRight));
    lines.push_back(rule(widths, BottomLeft, Bottom, BottomCross, BottomRight));

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) out += '\n';
        out += lines[i];
    }
    return out;
}

Table make_table(std::vector<std::string> header, std::vector<std::vector<std::string>> rows,
                 std::optional<std::uint16_t> width) {
    return Table(std::move(header), std::move(rows), width);
}

Table make_table(std::span<const std::string_view> header, std::span<const std::vector<std::string_view>> rows,
                 std::optional<std::uint16_t> width) {
    // Copies the borrowed views into owned strings so the table does not depend on the caller's
    // texts.
    std::vector<std::string> owned_header(header.begin(), header.end());
    std::vector<std::vector<std::string>> owned_rows;
    owned_rows.reserve(rows.size());
    for (const auto& row : rows) owned_rows.emplace_back(row.begin(), row.end());
    return Table(std::move(owned_header), std::move(owned_rows), width);
}

}  // namespace orbo::cli::table_displays
