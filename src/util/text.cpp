/*
 * Implements the UTF-8 and text helpers declared in util/text.hpp. decode_one is the single
 * validator: is_valid_utf8, lossy_utf8 and debug_quote all walk their input one decoded character
 * at a time and differ only in what they do when it reports length 0. lossy_utf8 pairs it with
 * invalid_prefix_length to decide how many bad bytes one U+FFFD replaces. The remaining functions
 * work byte by byte and keep no shared state.
 */
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/printable.hpp"

namespace orbo::util::text {

Decoded decode_one(std::string_view bytes) {
    // An empty input and an invalid one both give length 0, while a NUL byte gives {0, 1}, so
    // callers must test the length, never the code point.
    if (bytes.empty()) return {0, 0};
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    char32_t cp;
    // Narrowing the second byte's range is what rejects overlong forms (E0, F0), UTF-16 surrogates
    // (ED) and code points above U+10FFFF (F4). Later bytes only need to be continuation bytes.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong two-byte forms; F5 and above
    // fall to the final else.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 0};
    }
    // A sequence cut short by the end of the input counts as invalid; decode_one never asks for
    // more bytes.
    if (bytes.size() < need + 1) return {0, 0};
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {0, 0};
        // Each continuation byte adds six bits. For C3 A9 the lead gives 0x03, then (0x03 << 6) |
        // 0x29 = 0xE9, so the result is {U+00E9, 2}.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

namespace {

// Length of the maximal subpart of an ill-formed sequence at the front
// (at least 1): the bytes that start a valid sequence but are cut short.
std::size_t invalid_prefix_length(std::string_view bytes) {
    // Only called after decode_one has failed, and on a non-empty input. It uses the same lead and
    // second-byte ranges as decode_one, so the two agree on where a valid sequence would have
    // ended.
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    for (; i <= need && i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    // i is the number of bytes that still fit a valid start. For E2 82 41 the third byte breaks
    // the loop and 2 is returned, so one U+FFFD stands for E2 82 and the 41 is then read as "A". A
    // lead byte at the very end returns 1.
    return i;
}

}  // namespace

void append_one_line(std::string& out, std::string_view text) {
    const auto plain = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte != 0x7f;
    };
    while (!text.empty()) {
        // Plain characters in one piece: every log record passes here.
        const auto end = std::find_if_not(text.begin(), text.end(), plain);
        out.append(text.begin(), end);
        text.remove_prefix(static_cast<std::size_t>(end - text.begin()));
        if (text.empty()) break;
        const char c = text.front();
        text.remove_prefix(1);
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += "0123456789abcdef"[byte >> 4];
            out += "0123456789abcdef"[byte & 0xf];
        }
    }
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist, so a "%" in the last two bytes is copied as it stands, and so is
        // a "%" followed by a non-hex byte.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto d = decode_one(bytes);
        if (d.length == 0) return false;
        bytes.remove_prefix(d.length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto d = decode_one(bytes);
        if (d.length == 0) {
            // The UTF-8 bytes of U+FFFD. This is one replacement per maximal subpart, not one per
            // bad byte.
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(invalid_prefix_length(bytes));
            continue;
        }
        out.append(bytes.substr(0, d.length));
        bytes.remove_prefix(d.length);
    }
    return out;
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

std::string debug_quote(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        const auto d = decode_one(bytes);
        if (d.length == 0) {
            // Unlike lossy_utf8, each invalid byte is shown on its own, as uppercase hex.
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[0]));
            bytes.remove_prefix(1);
            continue;
        }
        const char32_t cp = d.code_point;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Control, format and separator characters, private-use and
                // unassigned code points would act on the line or not show at
                // all: a server's text could disguise what it is shown in.
                if (!is_printable(cp)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
                } else {
                    out.append(bytes.substr(0, d.length));
                }
        }
        bytes.remove_prefix(d.length);
    }
    out += '"';
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace orbo::util::text
