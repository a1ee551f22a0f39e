#pragma once
// The one builder of the command line's tables, so that every table looks
// alike: UTF-8 borders with round corners, one blank column on each side of
// a cell's text, left-aligned cells, a header row set off by a double line,
// and cell texts wrapped when the table would not fit the available width.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbo::cli::table_displays {

class Table {
public:
    Table(std::vector<std::string> header, std::vector<std::vector<std::string>> rows,
          std::optional<std::uint16_t> width)
        : m_header(std::move(header)), m_rows(std::move(rows)), m_width(width) {}

    // The drawn table: lines separated by "\n", none after the last. It fits
    // the table's width when one was set, else the terminal's width when
    // standard output is a terminal; otherwise every column is as wide as its
    // widest cell.
    [[nodiscard]] std::string to_string() const;

    // The drawn table for an explicit available width (none: no limit).
    [[nodiscard]] std::string render(std::optional<std::size_t> available) const;

    [[nodiscard]] const std::vector<std::string>& header() const { return m_header; }
    [[nodiscard]] const std::vector<std::vector<std::string>>& rows() const { return m_rows; }
    [[nodiscard]] std::optional<std::uint16_t> width() const { return m_width; }

private:
    std::vector<std::string> m_header;
    std::vector<std::vector<std::string>> m_rows;
    std::optional<std::uint16_t> m_width;
};

// Builds a table from its header texts and body rows; a cell may hold several
// lines separated by "\n". `width` fixes the table's width in terminal
// columns; the tool's own tables leave it absent.
Table make_table(std::vector<std::string> header, std::vector<std::vector<std::string>> rows,
                 std::optional<std::uint16_t> width);

// The same for borrowed texts (fixed labels next to fields of a record).
Table make_table(std::span<const std::string_view> header, std::span<const std::vector<std::string_view>> rows,
                 std::optional<std::uint16_t> width);

}  // namespace orbo::cli::table_displays
