#include "sdk/internal/config/yaml_writer.hpp"

#include <fmt/format.h>

#include "sdk/internal/config/yaml_scalar.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal::config {
namespace {

// Characters that only a double-quoted scalar carries exactly: controls
// (tab and carriage return included; a line feed is handled apart), DEL,
// the C1 range, the Unicode line and paragraph separators, the byte-order
// mark and the two non-characters at the end of the basic plane.
bool is_special(char32_t cp) {
    return (cp < 0x20 && cp != '\n') || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

bool has_special(std::string_view text) {
    while (!text.empty()) {
        const auto decoded = util::text::decode_one(text);
        if (decoded.length == 0) return true;
        if (is_special(decoded.code_point)) return true;
        text.remove_prefix(decoded.length);
    }
    return false;
}

bool all_in(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// Texts that a reader would take for something other than a text, and the
// number forms that some readers know and others do not.
bool reads_as_non_text(std::string_view text) {
    if (yaml::resolve_plain(text).kind != yaml::PlainKind::String) return true;
    std::string_view unsigned_text = text;
    if (unsigned_text.front() == '+' || unsigned_text.front() == '-') unsigned_text.remove_prefix(1);
    if (unsigned_text.size() > 2 && unsigned_text[0] == '0') {
        const std::string_view digits = unsigned_text.substr(2);
        if (unsigned_text[1] == 'b' && all_in(digits, "01")) return true;
        if (unsigned_text[1] == 'o' && all_in(digits, "01234567")) return true;
        if (unsigned_text[1] == 'x' && all_in(digits, "0123456789abcdefABCDEF")) return true;
    }
    return unsigned_text.size() >= 2 && unsigned_text[0] == '0' && all_in(unsigned_text, "0123456789");
}

// Whether a single-line text without special characters can stand as a
// plain scalar in a block mapping.
bool plain_allowed(std::string_view text) {
    static constexpr std::string_view k_never_first = "#,[]{}&*!|>'\"%@`";
    const char first = text.front();
    if (k_never_first.find(first) != std::string_view::npos) return false;
    if ((first == '-' || first == '?' || first == ':') && (text.size() == 1 || text[1] == ' ')) return false;
    if (first == ' ' || text.back() == ' ' || text.back() == ':') return false;
    return text.find(": ") == std::string_view::npos && text.find(" #") == std::string_view::npos;
}

std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

std::string double_quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto decoded = util::text::decode_one(text);
        if (decoded.length == 0) {
            // Not UTF-8: the writer refuses such a text at the end; until
            // then, step over the byte rather than stand on it.
            out += "\\uFFFD";
            text.remove_prefix(1);
            continue;
        }
        const char32_t cp = decoded.code_point;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x00: out += "\\0"; break;
            case 0x07: out += "\\a"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0B: out += "\\v"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case 0x1B: out += "\\e"; break;
            case 0x2028: out += "\\L"; break;
            case 0x2029: out += "\\P"; break;
            default:
                // Readers differ on \x and \N above 0x7F (code point or raw
                // byte); \u always means the code point.
                if (cp < 0x80 && is_special(cp)) {
                    out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
                } else if (is_special(cp)) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
                } else {
                    out.append(text.substr(0, decoded.length));
                }
        }
        text.remove_prefix(decoded.length);
    }
    out += '"';
    return out;
}

// A literal block holds every character but the special ones, provided no
// line ends in a blank (a reader could not tell it was there) and there is
// at least one line with content to carry the indentation.
bool literal_allowed(std::string_view text) {
    if (has_special(text)) return false;
    if (text.find(" \n") != std::string_view::npos || text.back() == ' ') return false;
    return text.find_first_not_of('\n') != std::string_view::npos;
}

std::string literal_block(std::string_view text, int indent) {
    std::size_t trailing = 0;
    while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
    std::string out = " |";
    // A first line that starts with a blank (or is empty) would mislead the
    // reader's guess of the indentation, so state it.
    if (text.front() == ' ' || text.front() == '\n') out += '2';
    if (trailing == 0) {
        out += '-';
    } else if (trailing > 1) {
        out += '+';
    }
    const std::string margin(static_cast<std::size_t>(indent + 2), ' ');
    std::string_view body = text.substr(0, text.size() - trailing);
    for (;;) {
        const std::size_t end = body.find('\n');
        const std::string_view line = body.substr(0, end);
        out += '\n';
        if (!line.empty()) {
            out += margin;
            out += line;
        }
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    if (trailing > 1) out.append(trailing - 1, '\n');
    return out;
}

std::string render_key(std::string_view key) {
    if (has_special(key) || key.find('\n') != std::string_view::npos) return double_quoted(key);
    if (key.empty() || reads_as_non_text(key) || !plain_allowed(key)) return single_quoted(key);
    return std::string(key);
}

}  // namespace

std::string render_yaml_value(std::string_view text, int indent) {
    if (text.find('\n') != std::string_view::npos) {
        return literal_allowed(text) ? literal_block(text, indent) : " " + double_quoted(text);
    }
    if (reads_as_non_text(text)) return " " + single_quoted(text);
    if (has_special(text)) return " " + double_quoted(text);
    if (!plain_allowed(text)) return " " + single_quoted(text);
    return " " + std::string(text);
}

void YamlWriter::key(std::string_view key) {
    m_out.append(static_cast<std::size_t>(m_indent), ' ');
    m_out += render_key(key);
    m_out += ':';
}

void YamlWriter::begin_mapping(std::string_view key) {
    if (!util::text::is_valid_utf8(key)) m_invalid_utf8 = true;
    this->key(key);
    m_out += '\n';
    m_indent += 2;
}

void YamlWriter::end_mapping() {
    if (m_indent >= 2) m_indent -= 2;
}

void YamlWriter::text(std::string_view key, std::string_view value) {
    if (!util::text::is_valid_utf8(key) || !util::text::is_valid_utf8(value)) {
        m_invalid_utf8 = true;
        return;
    }
    this->key(key);
    m_out += render_yaml_value(value, m_indent);
    m_out += '\n';
}

void YamlWriter::null(std::string_view key) {
    if (!util::text::is_valid_utf8(key)) m_invalid_utf8 = true;
    this->key(key);
    m_out += " null\n";
}

void YamlWriter::optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
        text(key, *value);
    } else {
        null(key);
    }
}

util::Result<std::string> YamlWriter::finish() const {
    if (m_invalid_utf8) return util::fail("a text to be written is not valid UTF-8");
    return m_out;
}

}  // namespace orbo::sdk::internal::config
