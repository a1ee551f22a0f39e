#pragma once
// Byte strings as spaced upper-case hex ("0A 00") and back, so that the
// tables read like the wire.

#include <string>
#include <string_view>

namespace orbo::wire::testing {

inline std::string to_hex(std::string_view bytes) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += k_digits[c >> 4];
        out += k_digits[c & 15];
    }
    return out;
}

inline std::string from_hex(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    };
    std::string out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        if (high < 0) {
            high = value(c);
        } else {
            out += static_cast<char>(high * 16 + value(c));
            high = -1;
        }
    }
    return out;
}

}  // namespace orbo::wire::testing
