#include "sdk/internal/packages/toml_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace orbo::sdk::internal::packages {
namespace {

bool is_bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One pass over the text that follows keys and containers as the grammar
// places them, without building anything. Strings and comments are passed
// over, so that nothing inside them counts. A run of key parts joined by dots
// is a dotted key (or a number's fraction, which counts as one part more);
// a header's run sets the depth of the lines below it; an inline table or an
// array is the node of its key, or an element one level below its array.
class DepthScan {
public:
    DepthScan(std::string_view text, std::size_t max_depth) : m_text(text), m_max(max_depth) {}

    std::optional<std::string> run() {
        while (m_at < m_text.size() && !m_refused) step();
        return m_refused;
    }

private:
    void step() {
        const char c = m_text[m_at];
        const bool was_line_start = m_line_start;
        m_line_start = false;
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
                m_line_start = was_line_start;
                m_bare = false;
                ++m_at;
                return;
            case '\n': newline(); return;
            case '#':
                while (m_at < m_text.size() && m_text[m_at] != '\n') ++m_at;
                return;
            case '"':
            case '\'': string(c); return;
            case '.':
                if (m_parts > 0) m_dot = true;
                m_bare = false;
                ++m_at;
                return;
            case '=':
                m_key_parts = m_parts;
                end_run();
                ++m_at;
                return;
            case '[':
                if (m_open.empty() && was_line_start) {
                    m_header = true;
                    ++m_at;
                    m_array_header = m_at < m_text.size() && m_text[m_at] == '[';
                    if (m_array_header) ++m_at;
                    end_run();
                    return;
                }
                open_container(Container::Array);
                return;
            case '{': open_container(Container::Table); return;
            case ']':
                if (m_header) {
                    // An array of tables adds the element's table below its name.
                    m_header_depth = m_parts + (m_array_header ? 1 : 0);
                    check(m_header_depth);
                    m_header = false;
                    ++m_at;
                    if (m_at < m_text.size() && m_text[m_at] == ']') ++m_at;
                    end_run();
                    return;
                }
                close_container();
                return;
            case '}': close_container(); return;
            default:
                if (is_bare_key_char(c)) {
                    if (!m_bare) part();
                    m_bare = true;
                } else {
                    end_run();
                }
                ++m_at;
                return;
        }
    }

    enum class Container { Table, Array };
    struct Open {
        std::size_t depth;  // of the container itself
        Container kind;
    };

    // The depth that a key part (or a bare value) adds one to.
    [[nodiscard]] std::size_t base() const {
        if (m_header) return 0;
        return m_open.empty() ? m_header_depth : m_open.back().depth;
    }

    // The depth of a value that begins here: an array's element lies one
    // level below the array, a key's value is the key's own node.
    [[nodiscard]] std::size_t value_depth() const {
        if (!m_open.empty() && m_open.back().kind == Container::Array) return m_open.back().depth + 1;
        return base() + m_key_parts;
    }

    void check(std::size_t depth) {
        if (depth <= m_max || m_refused) return;
        std::size_t column = 1;
        for (std::size_t i = m_line_begin; i < m_at && i < m_text.size(); ++i) {
            if ((static_cast<unsigned char>(m_text[i]) & 0xC0) != 0x80) ++column;
        }
        m_refused = fmt::format("at line {}, column {}", m_line, column);
    }

    // A key part begins here: it extends a run after a dot, else starts one.
    void part() {
        m_parts = m_dot ? m_parts + 1 : 1;
        m_dot = false;
        check(base() + m_parts);
    }

    void end_run() {
        m_parts = 0;
        m_dot = false;
        m_bare = false;
    }

    void newline() {
        end_run();
        if (m_open.empty()) m_key_parts = 0;
        m_header = false;
        m_line_start = true;
        ++m_at;
        ++m_line;
        m_line_begin = m_at;
    }

    void open_container(Container kind) {
        const std::size_t depth = value_depth();
        check(depth);
        m_open.push_back(Open{depth, kind});
        m_key_parts = 0;
        end_run();
        ++m_at;
    }

    void close_container() {
        if (!m_open.empty()) m_open.pop_back();
        m_key_parts = 0;
        end_run();
        ++m_at;
    }

    // A quoted key part or a string value, passed over whole; a line break
    // ends a one-line string that lacks its closing quote.
    void string(char quote) {
        const bool escapes = quote == '"';
        const std::string_view triple = escapes ? std::string_view("\"\"\"") : std::string_view("'''");
        if (m_text.substr(m_at).starts_with(triple)) {
            m_at += 3;
            while (m_at < m_text.size() && !m_text.substr(m_at).starts_with(triple)) {
                if (escapes && m_text[m_at] == '\\') ++m_at;
                if (m_at < m_text.size() && m_text[m_at] == '\n') {
                    ++m_line;
                    m_line_begin = m_at + 1;
                }
                ++m_at;
            }
            // Up to two quotes just before the closing three belong to the text.
            m_at = std::min(m_text.size(), m_at + 3);
            for (int extra = 0; extra < 2 && m_at < m_text.size() && m_text[m_at] == quote; ++extra) ++m_at;
            end_run();
            return;
        }
        part();
        ++m_at;
        while (m_at < m_text.size() && m_text[m_at] != quote && m_text[m_at] != '\n') {
            if (escapes && m_text[m_at] == '\\' && m_at + 1 < m_text.size() && m_text[m_at + 1] != '\n') ++m_at;
            ++m_at;
        }
        if (m_at < m_text.size() && m_text[m_at] == quote) ++m_at;
        m_bare = false;
    }

    std::string_view m_text;
    std::size_t m_max;
    std::size_t m_at = 0;
    std::size_t m_line = 1;
    std::size_t m_line_begin = 0;
    bool m_line_start = true;
    bool m_header = false;           // between a header's brackets
    bool m_array_header = false;     // the header names an array of tables
    std::size_t m_header_depth = 0;  // of the table the last header named
    std::vector<Open> m_open;         // the open arrays and inline tables
    std::size_t m_parts = 0;          // parts of the run of key parts being read
    bool m_dot = false;               // the run's last part is followed by a dot
    bool m_bare = false;              // inside a bare part
    std::size_t m_key_parts = 0;      // parts of the key whose value follows
    std::optional<std::string> m_refused;
};

}  // namespace

std::optional<std::string> too_deep_at(std::string_view text, std::size_t max_depth) {
    return DepthScan(text, max_depth).run();
}

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    if (auto where = too_deep_at(text)) {
        return std::unexpected(fmt::format("key or table nests deeper than {} levels {}", k_max_toml_depth, *where));
    }
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        const auto& where = error.source().begin;
        return std::unexpected(fmt::format("{} at line {}, column {}", error.description(), where.line, where.column));
    }
}

}  // namespace orbo::sdk::internal::packages
